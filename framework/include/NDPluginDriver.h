/* NDPluginDriver: the base class of a plugin. It subscribes to the arrays of a
 * source port (NDARRAY_PORT, address NDARRAY_ADDR) and calls the plugin's
 * processCallbacks once for each array received, with the plugin's port locked:
 *   - blocking callbacks (BLOCKING_CALLBACKS 1): on the source's thread, during
 *     the source's doCallbacksGenericPointer;
 *   - otherwise: the array is queued (QUEUE_SIZE places) and the plugin's
 *     thread calls processCallbacks; when the queue is full the array is
 *     dropped and DROPPED_ARRAYS counts it.
 * A plugin is built in two steps, as its Configure command does it:
 *     MyPlugin *p = new MyPlugin(...);
 *     return p->start();
 * The constructors start no thread and let no array in: a source already
 * producing must not call into an object still being built. start() starts
 * the plugin's thread and opens the way for arrays. Arrays then arrive while
 * ENABLE_CALLBACKS is 1 (it starts at 0).
 * The source's thread takes the plugin's lock for each array, also when it only
 * queues it: a plugin releases the lock around long work in processCallbacks. */
#ifndef NDPLUGINDRIVER_H
#define NDPLUGINDRIVER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "asynNDArrayDriver.h"
#include "epicsThread.h"

#define NDPluginDriverArrayPortString \
    "NDARRAY_PORT" /* Octet, r/w: source port; a write reconnects */
#define NDPluginDriverArrayAddrString \
    "NDARRAY_ADDR" /* Int32, r/w: source address; a write reconnects */
#define NDPluginDriverPluginTypeString "PLUGIN_TYPE" /* Octet, read: the plugin's type name */
#define NDPluginDriverEnableCallbacksString \
    "ENABLE_CALLBACKS" /* Int32, r/w: 1 receive arrays, 0 not (initial) */
#define NDPluginDriverBlockingCallbacksString \
    "BLOCKING_CALLBACKS" /* Int32, r/w: 1 on the source's thread */
#define NDPluginDriverQueueSizeString \
    "QUEUE_SIZE" /* Int32, r/w: places in the queue (at least 1) */
#define NDPluginDriverQueueFreeString "QUEUE_FREE" /* Int32, read: free places in the queue */
#define NDPluginDriverDroppedArraysString \
    "DROPPED_ARRAYS" /* Int32, r/w: arrays dropped on a full queue */
#define NDPluginDriverMaxThreadsString "MAX_THREADS" /* Int32, read: threads that start() runs */

class NDPluginDriver : public asynNDArrayDriver {
public:
    /* Creates the parameters and connects to the source port when it exists; a
     * plugin made before its source connects when ENABLE_CALLBACKS is set to 1
     * through writeInt32. priority, stackSize and maxThreads are those of the
     * thread that start() creates (maxThreads: that many threads share the
     * queue; at least 1). maxMemory must be passed as a size_t (see below). */
    NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                   const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                   size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                   int autoConnect, int priority, int stackSize, int maxThreads,
                   bool compressionAware = false);
    /* The order of earlier versions, with numParams after maxAddr. Every
     * argument is an integer, so an old call would shift each value into the
     * next parameter without a word; this overload makes such a call fail to
     * compile instead: deleted when maxMemory is a size_t in the old place, and
     * ambiguous with the constructor above when it is a plain int, which is why
     * that one needs maxMemory as a size_t. */
    NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                   const char *NDArrayPort, int NDArrayAddr, int maxAddr, int numParams,
                   int maxBuffers, size_t maxMemory, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize) = delete;
    /* Runs shutdownPortDriver. */
    ~NDPluginDriver() override;

    /* Starts the plugin's thread(s) and lets arrays in. Call it once, on the
     * fully built object, from the plugin's Configure command. */
    virtual asynStatus start();

    /* Called by the base for each array with the port locked; returns with it
     * locked. Every plugin provides it and calls beginProcessCallbacks first.
     * After it returns, the base posts the parameter callbacks. */
    virtual void processCallbacks(NDArray *pArray) = 0;

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;
    void report(FILE *fp, int details) override;

    /* (Re)subscribes to NDARRAY_PORT, address NDARRAY_ADDR. asynError (with a
     * trace message) when that port does not exist or produces no arrays; the
     * plugin then receives nothing until a later connect succeeds. */
    asynStatus connectToArrayPort();

    /* Stops array delivery: unsubscribes, waits for deliveries under way, stops
     * the processing threads and drops the queued arrays. Call it without holding
     * the port lock. A derived class whose destructor frees what processCallbacks
     * uses calls it first; destroy a plugin only when it is idle or shut down.
     * Idempotent. */
    virtual void shutdownPortDriver();

protected:
    /* Per-array bookkeeping, with the port locked: ARRAY_COUNTER + 1, the size,
     * data type, colour mode, unique id and time stamp of the array, and a
     * reference to it as the last array received (pPrevInputArray_). */
    virtual void beginProcessCallbacks(NDArray *pArray);
    /* Hands the array on to the plugins subscribed to this one, with the port
     * unlocked during the hand-off; a copy from this plugin's pool when
     * copyArray, else the array itself (with a reference of its own). With
     * readAttributes the plugin's own attributes (pAttributeList) are added to
     * it. The array is kept in pArrays[0] until the next one. asynError when
     * the copy cannot be had. Called with the port locked. */
    virtual asynStatus endProcessCallbacks(NDArray *pArray, bool copyArray = false,
                                           bool readAttributes = true);

    /* The last array received (one reference), or null; guarded by the port lock. */
    NDArray *pPrevInputArray_ = nullptr;

protected:
    int NDPluginDriverArrayPort;
    int NDPluginDriverArrayAddr;
    int NDPluginDriverPluginType;
    int NDPluginDriverEnableCallbacks;
    int NDPluginDriverBlockingCallbacks;
    int NDPluginDriverQueueSize;
    int NDPluginDriverQueueFree;
    int NDPluginDriverDroppedArrays;
    int NDPluginDriverMaxThreads;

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
    unsigned long generation_ = 0; /* of the current subscription; guarded by the port lock */

    std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::deque<NDArray *> queue_;
    size_t queueCapacity_;
    bool stopping_ = false;
    bool started_ = false;
    std::vector<epicsThreadId> threads_;
    int maxThreads_;
    bool compressionAware_;
};

#endif
