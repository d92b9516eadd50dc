// Entry points of the three worker threads that the connection loop starts for each connection,
// in this order, and joins in the same order. Each takes the connected socket descriptor (as an
// intptr_t in the pointer), loops while g_link_running is 1, writes its exit line and returns.
#pragma once

void* send_thread(void* arg);     // report_schedule.cpp: uplink reports on the 11-second cycle
void* receive_thread(void* arg);  // receive.cpp: control frames from the server
void* slot_thread(void* arg);     // cache.cpp: the poller that refreshes the device cache
