/*
 * Thin wrappers around the pthread mutex calls: creation reports a failure on standard error,
 * while lock and unlock just hand back the pthread result.
 */
#include "i2c_tool/osa_mutex.h"

#include <string>

#include "i2c_tool/osa.h"

int OSA_mutexCreate(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    const int attrStatus = pthread_mutexattr_init(&attr);
    // The OR is zero only when both calls returned 0.
    const int status = attrStatus | pthread_mutex_init(mutex, &attr);
    if (status != 0)
        OSA_printError(__func__, "OSA_mutexCreate() = " + std::to_string(status) + " \r\n");
    pthread_mutexattr_destroy(&attr);
    return status;
}

int OSA_mutexDelete(pthread_mutex_t* mutex)
{
    pthread_mutex_destroy(mutex);
    return 0;
}

int OSA_mutexLock(pthread_mutex_t* mutex)
{
    return pthread_mutex_lock(mutex);
}

int OSA_mutexUnlock(pthread_mutex_t* mutex)
{
    return pthread_mutex_unlock(mutex);
}
