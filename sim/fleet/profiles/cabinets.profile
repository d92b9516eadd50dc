# Street cabinets: every appliance an RY6200 single-board OLT (4 PONs, 119 ONUs), the alarm tests'
# small fleet whose ONU reports show every PON and ONU event.
mac_base     00:1c:3d:62:10:00
ip_base      10.30.0.1
serial       RY62C{i:05}
name         CABINET-{i:03}
description  Street cabinet {i}
location     Harbour Road, cabinet {i}
model        RY6200 1 ../../vold/models/ry6200.model
