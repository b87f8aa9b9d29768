/* NDPluginDriver: the base class of a plugin. It subscribes to the arrays of a
 * source port (NDARRAY_PORT, address NDARRAY_ADDR) and calls processCallbacks
 * once for each array received, with the plugin's port locked:
 *   - blocking callbacks (BLOCKING_CALLBACKS 1): on the source's thread, during
 *     the source's doCallbacksGenericPointer;
 *   - otherwise: the array is queued (QUEUE_SIZE places) and the plugin's own
 *     thread calls processCallbacks; when the queue is full the array is
 *     dropped and DROPPED_ARRAYS counts it.
 * Arrays arrive only while ENABLE_CALLBACKS is 1. It starts at 0 so that no
 * array reaches a plugin before its constructor has finished: enable it after
 * construction (`paramSet PORT ENABLE_CALLBACKS 1`, or writeInt32).
 * The source's thread takes the plugin's lock for each array, also when it only
 * queues it: a plugin releases the lock around long work in processCallbacks. */
#ifndef NDPLUGINDRIVER_H
#define NDPLUGINDRIVER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "asynNDArrayDriver.h"
#include "epicsThread.h"

#define NDPluginDriverArrayPortString "NDARRAY_PORT"            /* Octet, r/w: source port; a write reconnects */
#define NDPluginDriverArrayAddrString "NDARRAY_ADDR"            /* Int32, r/w: source address; a write reconnects */
#define NDPluginDriverPluginTypeString "PLUGIN_TYPE"            /* Octet, read: the plugin's type name */
#define NDPluginDriverEnableCallbacksString "ENABLE_CALLBACKS"  /* Int32, r/w: 1 receive arrays, 0 not (initial) */
#define NDPluginDriverBlockingCallbacksString "BLOCKING_CALLBACKS"  /* Int32, r/w: 1 on the source's thread */
#define NDPluginDriverQueueSizeString "QUEUE_SIZE"              /* Int32, r/w: places in the queue (at least 1) */
#define NDPluginDriverQueueFreeString "QUEUE_FREE"              /* Int32, read: free places in the queue */
#define NDPluginDriverDroppedArraysString "DROPPED_ARRAYS"      /* Int32, r/w: arrays dropped on a full queue */

class NDPluginDriver : public asynNDArrayDriver {
public:
    /* Creates the parameters, starts the processing thread (priority, stackSize)
     * and connects to the source port when it exists; a plugin made before its
     * source connects when ENABLE_CALLBACKS is set to 1 through writeInt32. */
    NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                   const char *NDArrayPort, int NDArrayAddr, int maxAddr, int numParams,
                   int maxBuffers, size_t maxMemory, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize);
    /* Runs shutdownPortDriver. */
    ~NDPluginDriver() override;

    /* Per-array bookkeeping: ARRAY_COUNTER + 1 and the size, data type, colour
     * mode, unique id and time stamp of the array. Called with the port locked;
     * a plugin's override calls it first. After processCallbacks returns, the base
     * posts the parameter callbacks. */
    virtual void processCallbacks(NDArray *pArray);

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;
    void report(FILE *fp, int details) override;

    /* (Re)subscribes to NDARRAY_PORT, address NDARRAY_ADDR. asynError (with a
     * trace message) when that port does not exist or produces no arrays; the
     * plugin then receives nothing until a later connect succeeds. */
    asynStatus connectToArrayPort();

    /* Stops array delivery: unsubscribes, waits for deliveries under way, stops
     * the processing thread and drops the queued arrays. Call it without holding
     * the port lock. A derived class whose destructor frees what processCallbacks
     * uses calls it first; destroy a plugin only when it is idle or shut down.
     * Idempotent. */
    virtual void shutdownPortDriver();

protected:
    int NDPluginDriverArrayPort;
    int NDPluginDriverArrayAddr;
    int NDPluginDriverPluginType;
    int NDPluginDriverEnableCallbacks;
    int NDPluginDriverBlockingCallbacks;
    int NDPluginDriverQueueSize;
    int NDPluginDriverQueueFree;
    int NDPluginDriverDroppedArrays;

private:
    struct DeliveryGate;
    void driverCallback(NDArray *pArray, unsigned long generation);
    void openGate();
    void processTask();
    static void processTaskEntry(void *pvt);
    void updateQueueFree();

    std::shared_ptr<DeliveryGate> gate_;
    std::shared_ptr<asynInterruptHub> sourceHub_;
    int subscription_ = 0;
    unsigned long generation_ = 0;  /* of the current subscription; guarded by the port lock */

    std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::deque<NDArray *> queue_;
    size_t queueCapacity_;
    bool stopping_ = false;
    epicsThreadId thread_ = nullptr;
};

#endif
