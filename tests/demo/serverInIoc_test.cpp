/* The embedded HTTP server inside the demo IOC as a process: the stop signals
 * end the IOC through its exit handlers without a signal thread of its own,
 * and the listening address of ZELTO_HTTP_ADDRESS keeps other addresses out. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "childProcess.h"
#include "loopback.h"

namespace {

const std::string demo = ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo";
const std::string sourceDir = ZELTO_SOURCE_DIR;

struct Demo {
    std::unique_ptr<ChildProcess> ioc;
    int port = 0;
};

/* The demo IOC on its default script and a free port, once its script has run
 * and its shell answers. */
Demo startDemo(const std::vector<std::string> &environment = {})
{
    Demo d;
    d.port = freePort();
    std::vector<std::string> env{"HTTP_PORT=" + std::to_string(d.port)};
    env.insert(env.end(), environment.begin(), environment.end());
    d.ioc.reset(new ChildProcess({demo}, sourceDir, env));
    EXPECT_TRUE(d.ioc->started());
    d.ioc->write("paramGet SIM1 ACQUIRE\n");
    EXPECT_EQ(d.ioc->waitForLine("SIM1 ACQUIRE = "), "SIM1 ACQUIRE = 1")
        << d.ioc->output() << d.ioc->errors();
    return d;
}

/* The signals of a thread or process status file's line "Name:\t<hex mask>". */
unsigned long long signalMask(const std::string &statusPath, const std::string &name)
{
    std::ifstream in(statusPath);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return ~0ULL;
}

bool inMask(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

std::vector<std::string> threadsOf(pid_t pid)
{
    std::vector<std::string> tasks;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d))
            if (entry->d_name[0] != '.')
                tasks.push_back(dir + "/" + entry->d_name);
        closedir(d);
    }
    return tasks;
}

/* Connects to port at ip: 0, or the errno of the refusal. */
int connectError(const std::string &ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    int error = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 ? 0
                                                                                          : errno;
    close(fd);
    return error;
}

/* An address of this machine that is not loopback (the one other machines
 * reach it by), or 127.0.0.2 when it has none: a loopback address, but one
 * that a socket bound to 127.0.0.1 does not take either. */
std::string otherLocalAddress()
{
    std::string found = "127.0.0.2";
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        if ((a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                  sizeof(text));
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheIocThroughItsExitHandlersWithNoSignalThreadOfItsOwn)
{
    int sig = GetParam();
    Demo d = startDemo();
    ASSERT_EQ(connectError("127.0.0.1", d.port), 0) << d.ioc->output();
    /* The server's handler takes the signal; the main thread does not block it
     * for a thread that would wait for it (threads being created block every
     * signal for a moment, so only the main thread is asked). */
    std::string status = "/proc/" + std::to_string(d.ioc->pid()) + "/status";
    EXPECT_TRUE(inMask(signalMask(status, "SigCgt"), sig));
    EXPECT_FALSE(inMask(signalMask(status, "SigBlk"), sig));
    for (const std::string &task : threadsOf(d.ioc->pid())) {
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_NE(name, "stopSignals") << task;
    }

    d.ioc->signal(sig);
    EXPECT_EQ(d.ioc->wait(), 0) << d.ioc->errors();
    const std::string &out = d.ioc->output();
    EXPECT_NE(out.find("Shutting down http server...OK"), std::string::npos) << out;
    EXPECT_NE(out.find("simDetector: port SIM1 stopped"), std::string::npos) << out;
    EXPECT_NE(connectError("127.0.0.1", d.port), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

struct AddressCase {
    const char *name;
    std::string setting; /* ZELTO_HTTP_ADDRESS, or none when empty */
    bool otherAddressServed;
    std::string publishedHost; /* empty: the machine's host name */
};

TEST(ListeningAddress, ALoopbackOnlyAddressRefusesConnectionsToTheMachinesOtherAddresses)
{
    const std::string other = otherLocalAddress();
    const AddressCase cases[] = {
        {"all interfaces by default", "", true, ""},
        {"all interfaces named", "0.0.0.0", true, ""},
        {"loopback only", "127.0.0.1", false, "127.0.0.1"},
    };
    for (const AddressCase &c : cases) {
        std::vector<std::string> env;
        if (!c.setting.empty())
            env.push_back("ZELTO_HTTP_ADDRESS=" + c.setting);
        Demo d = startDemo(env);
        EXPECT_EQ(connectError("127.0.0.1", d.port), 0) << c.name;
        int error = connectError(other, d.port);
        if (c.otherAddressServed)
            EXPECT_EQ(error, 0) << c.name << ", " << other;
        else
            EXPECT_EQ(error, ECONNREFUSED) << c.name << ", " << other;

        d.ioc->write("paramGet CAM1 ZELTO_HOST\nparamGet CAM1 ZELTO_JPG_URL\n");
        std::string host = d.ioc->waitForLine("CAM1 ZELTO_HOST = ");
        std::string url = d.ioc->waitForLine("CAM1 ZELTO_JPG_URL = ");
        if (!c.publishedHost.empty()) {
            EXPECT_EQ(host, "CAM1 ZELTO_HOST = " + c.publishedHost) << c.name;
            EXPECT_EQ(url, "CAM1 ZELTO_JPG_URL = http://" + c.publishedHost + ":" +
                               std::to_string(d.port) + "/CAM1.jpg")
                << c.name;
        } else {
            char name[256] = "";
            gethostname(name, sizeof(name) - 1);
            EXPECT_EQ(host, "CAM1 ZELTO_HOST = " + std::string(name)) << c.name;
        }
        d.ioc->write("exit\n");
        EXPECT_EQ(d.ioc->wait(), 0) << c.name;
    }
}

TEST(ListeningAddress, AnAddressThatIsNotDottedIpv4StartsNoServerAndTheIocGoesOn)
{
    Demo d = startDemo({"ZELTO_HTTP_ADDRESS=localhost"});
    const std::string &out = d.ioc->output();
    EXPECT_NE(
        out.find(
            "zeltoServer:zeltoServerConfigure: ZELTO_HTTP_ADDRESS=\"localhost\" is not a dotted "
            "IPv4 address\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("stream CAM1 is created without HTTP clients"), std::string::npos) << out;
    EXPECT_NE(connectError("127.0.0.1", d.port), 0);
    d.ioc->write("exit\n");
    EXPECT_EQ(d.ioc->wait(), 0);
}
