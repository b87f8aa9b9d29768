/* asynPortDriver: the parameter library, callbacks of changed values, the
 * port registry and the default client methods. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asynPortDriver.h"
#include "testSupport.h"

namespace {

// A port with one parameter of each of three types, whose indices are public for the tests to use.
// maxAddr is the number of parameter lists; each list holds its own values for the same three
// parameters.
class TestPort : public asynPortDriver {
public:
    explicit TestPort(const char *name, int maxAddr = 1)
        : asynPortDriver(name, maxAddr, asynInt32Mask | asynFloat64Mask | asynOctetMask, 0, 0, 1, 0,
                         0)
    {
        // The order of these calls fixes the indices as 0, 1 and 2, which one test checks.
        createParam("COUNT", asynParamInt32, &count);
        createParam("RATE", asynParamFloat64, &rate);
        createParam("LABEL", asynParamOctet, &label);
    }
    int count, rate, label;
};

// Subscribes to a port and keeps each update as text such as "0:COUNT=5", so that a whole series
// can be compared at once. The destructor unsubscribes through the reference, so a Recorder must
// be declared after its port and thus destroyed before it.
struct Recorder {
    explicit Recorder(asynPortDriver &port) : port(port)
    {
        // The listener captures this, so a Recorder must stay where it was built; a copy would not
        // receive the updates.
        id = port.addParamListener([this](const asynParamUpdate &u) {
            std::string text = std::to_string(u.list) + ":" + u.name + "=";
            if (u.type == asynParamInt32)
                text += std::to_string(u.ival);
            else if (u.type == asynParamFloat64)
                text += std::to_string(u.dval);
            else
                text += u.sval;
            updates.push_back(text);
        });
    }
    ~Recorder() { port.removeParamListener(id); }
    asynPortDriver &port;
    int id;
    std::vector<std::string> updates;
};

}  // namespace

TEST(ParamLibrary, ParametersHoldTheLastValueAndStartAtZeroOrEmpty)
{
    TestPort port("PL_VALUES");
    // These starting values differ from the defaults, so a get that reported success without
    // storing anything would be noticed.
    epicsInt32 i = -1;
    double d = -1;
    std::string s = "x";
    EXPECT_EQ(port.getIntegerParam(port.count, &i), asynSuccess);
    EXPECT_EQ(port.getDoubleParam(port.rate, &d), asynSuccess);
    EXPECT_EQ(port.getStringParam(port.label, s), asynSuccess);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(s, "");

    port.setIntegerParam(port.count, 5);
    // The form with a leading list number addresses list 0 here, the same one the short form uses,
    // so 6 replaces the 5.
    port.setIntegerParam(0, port.count, 6);
    port.setDoubleParam(port.rate, 2.5);
    port.setStringParam(port.label, "camera");
    port.getIntegerParam(0, port.count, &i);
    port.getDoubleParam(port.rate, &d);
    char buffer[32];
    port.getStringParam(port.label, sizeof buffer, buffer);
    EXPECT_EQ(i, 6);
    EXPECT_EQ(d, 2.5);
    EXPECT_STREQ(buffer, "camera");
}

TEST(ParamLibrary, GetStringParamCopiesAtMostMaxCharsMinusOneAndTerminates)
{
    TestPort port("PL_BOUNDS");
    port.setStringParam(port.label, "abcdef");
    char buffer[8];
    // Filled with a marker so that a write past the permitted length can be seen.
    memset(buffer, 'x', sizeof buffer);
    // A limit of 4 leaves room for "abc" and the terminator in positions 0 to 3; position 4 must
    // keep its 'x'.
    port.getStringParam(port.label, 4, buffer);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    // Six characters and the terminator fill the limit of 7 exactly, so nothing is cut off.
    port.getStringParam(port.label, 7, buffer);
    EXPECT_STREQ(buffer, "abcdef");
}

TEST(ParamLibrary, CreateAndFindByNameWithIndicesInCreationOrder)
{
    TestPort port("PL_NAMES");
    EXPECT_EQ(port.count, 0);
    EXPECT_EQ(port.rate, 1);
    EXPECT_EQ(port.label, 2);
    int index = -1;
    EXPECT_EQ(port.findParam("RATE", &index), asynSuccess);
    EXPECT_EQ(index, port.rate);
    EXPECT_EQ(port.findParam("NOPE", &index), asynParamNotFound);
    EXPECT_EQ(port.createParam("RATE", asynParamFloat64, &index), asynParamAlreadyExists);
    const char *name = nullptr;
    asynParamType type = asynParamNotDefined;
    port.getParamName(port.label, &name);
    port.getParamType(port.label, &type);
    EXPECT_STREQ(name, "LABEL");
    EXPECT_EQ(type, asynParamOctet);
    EXPECT_EQ(port.getNumParams(), 3);
}

TEST(ParamLibrary, WrongTypesAndBadIndicesAreRefusedAndChangeNothing)
{
    TestPort port("PL_WRONG");
    EXPECT_EQ(port.setIntegerParam(port.label, 3), asynParamWrongType);
    EXPECT_EQ(port.setStringParam(port.count, "3"), asynParamWrongType);
    EXPECT_EQ(port.setIntegerParam(99, 3), asynParamBadIndex);
    // The parameter index is valid, but the port was made with one list, so list 1 is out of
    // range.
    EXPECT_EQ(port.setIntegerParam(1, port.count, 3), asynParamBadIndex) << "only list 0 exists";
    // A marker value: the failed read must leave the caller's variable alone.
    epicsInt32 i = 77;
    EXPECT_EQ(port.getIntegerParam(port.rate, &i), asynParamWrongType);
    EXPECT_EQ(i, 77);
}

TEST(ParamLibrary, CallParamCallbacksPassesOnlyChangedValuesOnce)
{
    TestPort port("PL_CHANGED");
    Recorder recorder(port);
    port.setIntegerParam(port.count, 0); /* the value it already has */
    port.callParamCallbacks();
    EXPECT_TRUE(recorder.updates.empty());

    port.setIntegerParam(port.count, 4);
    // Replaces the 4 before any callback has run, so listeners get only the 5. Values set between
    // two calls of callParamCallbacks are merged, not queued.
    port.setIntegerParam(port.count, 5);
    port.setStringParam(port.label, "on");
    port.callParamCallbacks();
    EXPECT_EQ(recorder.updates, (std::vector<std::string>{"0:COUNT=5", "0:LABEL=on"}));

    recorder.updates.clear();
    port.callParamCallbacks();
    EXPECT_TRUE(recorder.updates.empty()) << "nothing changed since";

    // 5 is already the value and has already been posted, so only RATE is reported below.
    port.setIntegerParam(port.count, 5);
    port.setDoubleParam(port.rate, 0.5);
    port.callParamCallbacks(0, 0);
    EXPECT_EQ(recorder.updates, (std::vector<std::string>{"0:RATE=" + std::to_string(0.5)}));
}

TEST(ParamLibrary, EachListHasItsOwnValuesAndCallbacks)
{
    TestPort port("PL_LISTS", 2);
    Recorder recorder(port);
    port.setIntegerParam(0, port.count, 1);
    port.setIntegerParam(1, port.count, 2);
    // COUNT has changed in both lists, but this call posts the changes of list 1 alone.
    port.callParamCallbacks(1);
    EXPECT_EQ(recorder.updates, (std::vector<std::string>{"1:COUNT=2"}));
    epicsInt32 a = 0, b = 0;
    port.getIntegerParam(0, port.count, &a);
    port.getIntegerParam(1, port.count, &b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

TEST(ParamLibrary, RemovedListenersHearNothing)
{
    TestPort port("PL_REMOVE");
    int heard = 0;
    int id = port.addParamListener([&heard](const asynParamUpdate &) { heard++; });
    port.setIntegerParam(port.count, 1);
    port.callParamCallbacks();
    EXPECT_EQ(heard, 1);
    port.removeParamListener(id);
    port.setIntegerParam(port.count, 2);
    port.callParamCallbacks();
    // The value did change again, so a listener still registered would have brought this to 2.
    EXPECT_EQ(heard, 1);
}

TEST(ParamLibrary, TheDefaultWriteMethodsStoreAndPostTheValue)
{
    TestPort port("PL_CLIENT");
    Recorder recorder(port);
    EXPECT_EQ(writeIntParam(&port, "COUNT", 12), asynSuccess);
    EXPECT_EQ(writeDoubleParam(&port, "RATE", 0.25), asynSuccess);
    EXPECT_EQ(writeStringParam(&port, "LABEL", "x y"), asynSuccess);
    EXPECT_EQ(readIntParam(&port, "COUNT"), 12);
    EXPECT_EQ(readDoubleParam(&port, "RATE"), 0.25);
    EXPECT_EQ(readStringParam(&port, "LABEL"), "x y");
    // No callParamCallbacks appears in this test: the three updates show that each write posts its
    // own change.
    EXPECT_EQ(recorder.updates.size(), 3u);
    // LABEL holds a string, so writing an integer to it is refused.
    EXPECT_NE(writeIntParam(&port, "LABEL", 1), asynSuccess);
}

TEST(ParamLibrary, ReadersOnOtherThreadsSeeWholeValuesWhileTheDriverWrites)
{
    TestPort port("PL_THREADS");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                epicsInt32 v = 0;
                std::string s;
                // The readers do not take the port lock, so the get methods themselves have to
                // keep a value from being read half written.
                port.getIntegerParam(port.count, &v);
                port.getStringParam(port.label, s);
                // An empty string is allowed because a reader may run before the first write.
                // Anything else must be one of the two texts in full.
                if (v < 0 || (!s.empty() && s != "aaaa" && s != "bbbbbbbb"))
                    bad++;
            }
        });
    for (int i = 0; i < 20000; i++) {
        port.lock();
        port.setIntegerParam(port.count, i);
        // Two texts of different length and letters, so that a mixture of old and new cannot pass
        // for either.
        port.setStringParam(port.label, i % 2 ? "aaaa" : "bbbbbbbb");
        port.callParamCallbacks();
        port.unlock();
    }
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}

TEST(PortRegistry, PortsAreFoundByNameWhileTheyExist)
{
    {
        TestPort port("PR_FIND");
        EXPECT_EQ(findAsynPortDriver("PR_FIND"), &port);
        EXPECT_STREQ(port.portName, "PR_FIND");
        EXPECT_EQ(port.pasynUserSelf->userPvt, &port);
        // A second port under a name in use can be built, but a lookup keeps returning the first.
        TestPort twin("PR_FIND");
        EXPECT_EQ(findAsynPortDriver("PR_FIND"), &port) << "the first of a name stays";
    }
    // The inner block has ended and destroyed both ports, so neither may be left in the registry.
    EXPECT_EQ(findAsynPortDriver("PR_FIND"), nullptr);
    EXPECT_EQ(findAsynPortDriver(nullptr), nullptr);
}

TEST(PortLock, LockIsRecursiveAndExcludesOtherThreads)
{
    TestPort port("PL_LOCK");
    port.lock();
    port.lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        port.lock();
        got = true;
        port.unlock();
    });
    // Undoes one of the two locks. The port stays locked, so the other thread has to go on
    // waiting.
    port.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got) << "still held once";
    port.unlock();
    // The join guarantees that the other thread has had the lock before got is read again.
    other.join();
    EXPECT_TRUE(got);
}
