/*
 * Defines the three shared mutexes and the plain lock and unlock functions that the scoped guards
 * take as template arguments; a thread must not relock one it holds.
 */
#include "agent/locks.h"

pthread_mutex_t info_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t onu_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t pon_sock_mutex = PTHREAD_MUTEX_INITIALIZER;

void info_lock() { pthread_mutex_lock(&info_mutex); }
void info_unlock() { pthread_mutex_unlock(&info_mutex); }
void onu_lock() { pthread_mutex_lock(&onu_mutex); }
void onu_unlock() { pthread_mutex_unlock(&onu_mutex); }
void pon_sock_lock() { pthread_mutex_lock(&pon_sock_mutex); }
void pon_sock_unlock() { pthread_mutex_unlock(&pon_sock_mutex); }
