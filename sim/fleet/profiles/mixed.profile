# A mixed fleet: seven in ten small single-board OLTs, two in ten RY6200, one in ten full chassis.
mac_base     00:1c:3d:80:00:00
ip_base      10.20.0.1
serial       RYF{i:06}
name         OLT-{i:04}
description  Fleet appliance {i} ({model})
location     Site {i:03}, rack 1
model        RY6400 70 ../../vold/models/ry6400.model
model        RY6200 20 ../../vold/models/ry6200.model
model        RY9000 10 ../../vold/models/ry9000.model
