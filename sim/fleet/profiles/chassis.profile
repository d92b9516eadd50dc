# Every appliance a full RY9000 chassis (8 cards, 32 PONs, 2252 ONUs): the peak load of a server.
mac_base     00:1c:3d:90:00:00
serial       RY90F{i:05}
name         CHASSIS-{i:04}
description  Fleet chassis {i}
location     Exchange {i:03}
model        RY9000 1 ../../vold/models/ry9000.model
