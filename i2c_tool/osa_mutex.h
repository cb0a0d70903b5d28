// Mutex wrappers of the OS abstraction layer. Status: 0, or the POSIX error.
#pragma once
#include <pthread.h>

int OSA_mutexCreate(pthread_mutex_t* mutex);
int OSA_mutexDelete(pthread_mutex_t* mutex);
int OSA_mutexLock(pthread_mutex_t* mutex);
int OSA_mutexUnlock(pthread_mutex_t* mutex);
