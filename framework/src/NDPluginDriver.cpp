/* NDPluginDriver: subscription to a source port, the array queue and the
 * processing thread.
 *
 * Locks: the source's thread takes this port's lock for each array (to read
 * the enable and blocking flags, and to queue or process it); the queue has a
 * lock of its own, taken inside the port lock or alone, never the other way
 * round. Deliveries from the source pass through a gate that counts them, so
 * that shutdownPortDriver can wait until none is under way. */
#include "NDPluginDriver.h"

#include <string>

#include "asynInterruptHub.h"

namespace {
const char *driverName = "NDPluginDriver";
}

/* Between a source's thread and the plugin. target stays null until start(),
 * that is after the plugin's constructors have finished: a source already
 * producing must not call into an object still being built (its virtual
 * functions and members are not in place yet). */
struct NDPluginDriver::DeliveryGate {
    // Guards target and inFlight. It is held just for the bookkeeping and not during a delivery,
    // so deliveries do not block each other here.
    std::mutex mutex;
    std::condition_variable idle;
    NDPluginDriver *target = nullptr;
    // Deliveries that have passed the gate and not yet returned; idle is signalled when this falls
    // back to 0.
    int inFlight = 0;
};

// Creates the parameters, gives them their defaults and subscribes to the source, but starts no
// thread; that is left to start(). A queue size or thread count below 1 is raised to 1. Array
// callbacks begin disabled, so arrays are ignored until NDPluginDriverEnableCallbacks is written.
NDPluginDriver::NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                               const char *NDArrayPort, int NDArrayAddr, int maxAddr,
                               int maxBuffers, size_t maxMemory, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize, int maxThreads, bool compressionAware)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask, interruptMask,
                        asynFlags, autoConnect, priority, stackSize),
      gate_(std::make_shared<DeliveryGate>()),
      queueCapacity_(queueSize < 1 ? 1 : static_cast<size_t>(queueSize)),
      maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      compressionAware_(compressionAware)
{
    createParam(NDPluginDriverArrayPortString, asynParamOctet, &NDPluginDriverArrayPort);
    createParam(NDPluginDriverArrayAddrString, asynParamInt32, &NDPluginDriverArrayAddr);
    createParam(NDPluginDriverPluginTypeString, asynParamOctet, &NDPluginDriverPluginType);
    createParam(NDPluginDriverEnableCallbacksString, asynParamInt32, &NDPluginDriverEnableCallbacks);
    createParam(NDPluginDriverBlockingCallbacksString, asynParamInt32,
                &NDPluginDriverBlockingCallbacks);
    createParam(NDPluginDriverQueueSizeString, asynParamInt32, &NDPluginDriverQueueSize);
    createParam(NDPluginDriverQueueFreeString, asynParamInt32, &NDPluginDriverQueueFree);
    createParam(NDPluginDriverDroppedArraysString, asynParamInt32, &NDPluginDriverDroppedArrays);
    createParam(NDPluginDriverMaxThreadsString, asynParamInt32, &NDPluginDriverMaxThreads);

    // Port name and address have to be set before connectToArrayPort is called, because it reads
    // both from the parameters.
    setStringParam(NDPluginDriverArrayPort, NDArrayPort ? NDArrayPort : "");
    setIntegerParam(NDPluginDriverArrayAddr, NDArrayAddr);
    setIntegerParam(NDPluginDriverEnableCallbacks, 0);
    setIntegerParam(NDPluginDriverBlockingCallbacks, blockingCallbacks ? 1 : 0);
    setIntegerParam(NDPluginDriverQueueSize, static_cast<int>(queueCapacity_));
    setIntegerParam(NDPluginDriverQueueFree, static_cast<int>(queueCapacity_));
    setIntegerParam(NDPluginDriverDroppedArrays, 0);
    setIntegerParam(NDPluginDriverMaxThreads, maxThreads_);

    /* Arrays that arrive now stop at the closed gate until start(). */
    if (NDArrayPort && *NDArrayPort)
        connectToArrayPort();
}

// Starts the processing threads and then lets arrays through the gate. A second call changes
// nothing and reports success. If a thread cannot be created, the earlier ones keep running and
// the result is asynError.
asynStatus NDPluginDriver::start()
{
    lock();
    if (started_) {
        unlock();
        return asynSuccess;
    }
    started_ = true;
    asynStatus status = asynSuccess;
    for (int i = 0; i < maxThreads_; i++) {
        std::string threadName = std::string(portName) + "_Plugin";
        if (maxThreads_ > 1)
            threadName += "_" + std::to_string(i + 1);
        // Negative values become 0 before the conversion to unsigned. The final 1 makes the thread
        // joinable, which shutdownPortDriver depends on.
        epicsThreadOpts opts = {static_cast<unsigned int>(priority < 0 ? 0 : priority),
                                static_cast<unsigned int>(stackSize < 0 ? 0 : stackSize), 1};
        epicsThreadId thread = epicsThreadCreateOpt(threadName.c_str(), processTaskEntry, this,
                                                    &opts);
        if (!thread) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: cannot start its thread\n",
                      driverName, "start", portName);
            status = asynError;
            break;
        }
        // threads_ belongs to the queue lock, under which shutdownPortDriver takes the list away.
        std::lock_guard<std::mutex> guard(queueMutex_);
        threads_.push_back(thread);
    }
    unlock();
    // The gate opens even when a thread is missing, so blocking mode, which needs none, still
    // works.
    openGate();
    return status;
}

NDPluginDriver::~NDPluginDriver()
{
    // The qualified name states which version runs, as a destructor cannot reach overrides in
    // derived classes. After an earlier shutdown this call finds nothing left to stop.
    NDPluginDriver::shutdownPortDriver();
}

// Works from the source inwards: unsubscribe, close the gate and wait for deliveries, stop and
// join the threads, then release the arrays still held. The caller must not hold the port lock,
// since deliveries and threads may need it to finish.
void NDPluginDriver::shutdownPortDriver()
{
    lock();
    if (sourceHub_) {
        sourceHub_->unsubscribe(subscription_);
        sourceHub_.reset();
    }
    // A delivery already past the gate but still waiting for the port lock now sees a stale
    // generation and returns without processing.
    generation_++;
    unlock();

    {
        std::unique_lock<std::mutex> guard(gate_->mutex);
        // Clearing target first keeps new deliveries out, so the count can only fall while this
        // waits.
        gate_->target = nullptr;
        gate_->idle.wait(guard, [this] { return gate_->inFlight == 0; });
    }

    std::vector<epicsThreadId> threads;
    std::deque<NDArray *> dropped;
    {
        // Both lists are moved out so that joining and releasing happen without the queue lock; a
        // thread needs that lock to notice stopping_.
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
        threads.swap(threads_);
        dropped.swap(queue_);
    }
    // Every waiting thread has to wake up, not just one, or a join would never return.
    queueCond_.notify_all();
    for (epicsThreadId thread : threads)
        epicsThreadMustJoin(thread);
    // Each queued array still carries the reference that driverCallback took for the queue.
    for (NDArray *array : dropped)
        array->release();

    lock();
    // This is the reference beginProcessCallbacks keeps on the latest input. It is detached under
    // the port lock and released outside it.
    NDArray *last = pPrevInputArray_;
    pPrevInputArray_ = nullptr;
    unlock();
    if (last)
        last->release();
}

void NDPluginDriver::openGate()
{
    {
        // After a shutdown the gate must stay closed, or arrays would reach a plugin that has
        // already stopped. The two locks are taken one after the other, not nested.
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (stopping_)
            return;
    }
    std::lock_guard<std::mutex> guard(gate_->mutex);
    gate_->target = this;
}

// Drops the present subscription and makes a new one from the port and address parameters. An
// empty port name is a valid way to disconnect; an unknown port, the plugin itself or a port
// without array data gives asynError and leaves the plugin unconnected.
asynStatus NDPluginDriver::connectToArrayPort()
{
    lock();
    if (sourceHub_) {
        sourceHub_->unsubscribe(subscription_);
        sourceHub_.reset();
    }
    /* Arrays that the old source is delivering right now see a new generation
     * and are ignored. */
    unsigned long generation = ++generation_;

    std::string sourceName;
    epicsInt32 addr = 0;
    getStringParam(NDPluginDriverArrayPort, sourceName);
    getIntegerParam(NDPluginDriverArrayAddr, &addr);
    asynStatus status = asynSuccess;
    asynPortDriver *source = sourceName.empty() ? nullptr : findAsynPortDriver(sourceName.c_str());
    int reason = -1;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // Once stopping, the plugin is treated as having no source, so a late parameter write
        // cannot subscribe it again.
        if (stopping_)
            sourceName.clear();
    }
    if (sourceName.empty()) {
        /* No source: the plugin receives nothing. */
    } else if (!source) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: source port %s not found\n",
                  driverName, "connectToArrayPort", portName, sourceName.c_str());
        status = asynError;
    } else if (source == this || source->findParam(NDArrayDataString, &reason) != asynSuccess) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: port %s: port %s does not publish arrays to it\n", driverName,
                  "connectToArrayPort", portName, sourceName.c_str());
        status = asynError;
    } else {
        // The callback shares ownership of the gate and does not capture the plugin, so a call
        // arriving after the plugin is gone finds a live gate with a null target. The generation
        // is captured by value to identify this subscription.
        std::shared_ptr<DeliveryGate> gate = gate_;
        auto callback = [gate, generation](void *pointer) {
            NDPluginDriver *target;
            {
                std::lock_guard<std::mutex> guard(gate->mutex);
                target = gate->target;
                if (!target)
                    return;
                // Counting under the same lock that read target leaves no gap: shutdown either
                // waits for this delivery or has already turned it away.
                gate->inFlight++;
            }
            target->driverCallback(static_cast<NDArray *>(pointer), generation);
            std::lock_guard<std::mutex> guard(gate->mutex);
            if (--gate->inFlight == 0)
                gate->idle.notify_all();
        };
        sourceHub_ = source->interruptHub();
        // reason is the source's own index for its array parameter, filled in by findParam above.
        subscription_ = sourceHub_->subscribe(reason, addr, callback);
    }
    unlock();
    return status;
}

// Runs on the source's thread and either processes the array there or queues it. Arrays from an
// earlier subscription, and those arriving while callbacks are disabled, are ignored without
// counting as dropped.
void NDPluginDriver::driverCallback(NDArray *pArray, unsigned long generation)
{
    if (!pArray)
        return;
    lock();
    epicsInt32 enabled = 0, blocking = 0;
    getIntegerParam(NDPluginDriverEnableCallbacks, &enabled);
    getIntegerParam(NDPluginDriverBlockingCallbacks, &blocking);
    if (generation != generation_ || !enabled) {
        unlock();
        return;
    }
    // In blocking mode the source waits until processing is done, and the queue and its threads
    // are bypassed.
    if (blocking) {
        processCallbacks(pArray);
    } else {
        // The reference is taken before queueing, because a thread may remove and release the
        // array as soon as the queue lock is free.
        pArray->reserve();
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            // A full queue turns away the newest array and keeps the older ones: with a capacity
            // of 2 and two waiting, the third is released and the dropped count rises by 1.
            if (!stopping_ && queue_.size() < queueCapacity_) {
                queue_.push_back(pArray);
                queued = true;
            }
        }
        if (queued) {
            queueCond_.notify_one();
        } else {
            pArray->release();
            epicsInt32 dropped = 0;
            getIntegerParam(NDPluginDriverDroppedArrays, &dropped);
            setIntegerParam(NDPluginDriverDroppedArrays, dropped + 1);
        }
        updateQueueFree();
    }
    callParamCallbacks();
    unlock();
}

void NDPluginDriver::processTaskEntry(void *pvt)
{
    // pvt is the plugin pointer that start() gave to the thread.
    static_cast<NDPluginDriver *>(pvt)->processTask();
}

void NDPluginDriver::processTask()
{
    for (;;) {
        NDArray *pArray;
        {
            std::unique_lock<std::mutex> guard(queueMutex_);
            // The condition is checked before waiting and after each wake-up, so an early
            // notification is not lost and a spurious one does no harm.
            queueCond_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Stopping takes precedence over arrays still queued; shutdownPortDriver releases
            // those.
            if (stopping_)
                return;
            pArray = queue_.front();
            queue_.pop_front();
        }
        // The port lock is taken only after the queue lock is dropped, which keeps the lock order.
        // It also means that several threads process in parallel only while processCallbacks gives
        // the port lock up.
        lock();
        updateQueueFree();
        processCallbacks(pArray);
        callParamCallbacks();
        unlock();
        // Gives back the queue's reference; any reference that processing wanted to keep was taken
        // separately.
        pArray->release();
    }
}

// Sets a parameter, so it is called with the port lock held, and takes the queue lock inside it
// just to read the two sizes.
void NDPluginDriver::updateQueueFree()
{
    size_t used, capacity;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        used = queue_.size();
        capacity = queueCapacity_;
    }
    // The capacity can be lowered below the present fill: with 4 queued and a capacity of 2, the
    // unsigned difference would wrap, so 0 is reported.
    setIntegerParam(NDPluginDriverQueueFree,
                    used >= capacity ? 0 : static_cast<int>(capacity - used));
}

// Counts the array, publishes its properties as parameters and remembers it as the latest input
// with a reference of its own.
void NDPluginDriver::beginProcessCallbacks(NDArray *pArray)
{
    epicsInt32 counter = 0;
    getIntegerParam(NDArrayCounter, &counter);
    setIntegerParam(NDArrayCounter, counter + 1);
    setArrayParams(pArray);
    // Reserving comes before releasing the previous input, so when both are the same array its
    // count cannot touch zero in between.
    pArray->reserve();
    if (pPrevInputArray_)
        pPrevInputArray_->release();
    pPrevInputArray_ = pArray;
}

// Publishes pArray, or a copy of it, as the plugin's output and passes it to subscribers if array
// callbacks are on. Call it with the port lock held, and expect other threads to have run in the
// plugin by the time it returns.
asynStatus NDPluginDriver::endProcessCallbacks(NDArray *pArray, bool copyArray, bool readAttributes)
{
    NDArray *pArrayOut = pArray;
    if (copyArray) {
        // The copy arrives with one reference; the other branch adds one to the input. Either way
        // pArrays[0] ends up owning exactly one.
        pArrayOut = pNDArrayPool->copy(pArray, nullptr, 1);
        if (!pArrayOut) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: no array for the copy\n",
                      driverName, "endProcessCallbacks", portName);
            return asynError;
        }
    } else {
        pArrayOut->reserve();
    }
    // The driver's attributes are merged into the output and replace those of the same name.
    // Without a copy, the array changed here is the input itself.
    if (readAttributes && pAttributeList->count() > 0)
        pAttributeList->copy(pArrayOut->pAttributeList);

    if (pArrays[0])
        pArrays[0]->release();
    pArrays[0] = pArrayOut;

    epicsInt32 arrayCallbacks = 0;
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    if (arrayCallbacks) {
        /* pArrays[0] may be replaced meanwhile: the hand-off holds a reference of its own. */
        pArrayOut->reserve();
        // Subscribers run without the port lock, so a blocking one does not hold up other users of
        // this port.
        unlock();
        doCallbacksGenericPointer(pArrayOut, NDArrayData, 0);
        lock();
        pArrayOut->release();
    }
    return asynSuccess;
}

asynStatus NDPluginDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    // Checked before the base class sees the value, so a refused size does not reach the
    // parameter.
    if (function == NDPluginDriverQueueSize && value < 1) {
        snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                 "%s:%s: QUEUE_SIZE must be at least 1", driverName, "writeInt32");
        return asynError;
    }
    asynStatus status = asynNDArrayDriver::writeInt32(pasynUser, value);
    if (status != asynSuccess)
        return status;

    // The base class has handled the write by this point, which matters because connectToArrayPort
    // takes the address from the parameter and not from value.
    if (function == NDPluginDriverArrayAddr) {
        status = connectToArrayPort();
    } else if (function == NDPluginDriverQueueSize) {
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            // Arrays already queued stay even if the new capacity is smaller; new ones are turned
            // away until the queue has drained below it.
            queueCapacity_ = static_cast<size_t>(value);
        }
        updateQueueFree();
    } else if (function == NDPluginDriverEnableCallbacks && value) {
        /* The source may have been created after this plugin. */
        if (!sourceHub_)
            status = connectToArrayPort();
    }
    callParamCallbacks();
    return status;
}

asynStatus NDPluginDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    asynStatus status = asynNDArrayDriver::writeOctet(pasynUser, value, maxChars, nActual);
    // Writing the port name reconnects at once. A failed connection is returned as the status of
    // the write.
    if (status == asynSuccess && pasynUser->reason == NDPluginDriverArrayPort)
        status = connectToArrayPort();
    callParamCallbacks();
    return status;
}

void NDPluginDriver::report(FILE *fp, int details)
{
    asynNDArrayDriver::report(fp, details);
    if (details >= 1) {
        std::string source;
        getStringParam(NDPluginDriverArrayPort, source);
        // The port lock is released again before the queue lock is taken, so printing does not
        // hold up the port.
        lock();
        bool connected = sourceHub_ != nullptr;
        unlock();
        std::lock_guard<std::mutex> guard(queueMutex_);
        fprintf(fp, "  source %s (%s), queue %zu of %zu, %zu of %d threads%s\n", source.c_str(),
                connected ? "connected" : "not connected", queue_.size(), queueCapacity_,
                threads_.size(), maxThreads_, compressionAware_ ? ", compression aware" : "");
    }
}
