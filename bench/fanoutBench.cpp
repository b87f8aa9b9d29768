/* Fan-out and memory benchmark: the demo IOC as a process (simulated detector
 * 1024 x 1024 mono at 25 arrays/s, stream always on) with 1, 10 and 50
 * Motion-JPEG clients on loopback (ZELTO_HTTP_MAXCONN 64: streams may hold
 * every slot but five, so the default 50 slots take 45 viewers).
 *
 * Method: the stream's flow trace names each published image (array number,
 * the array's time stamp on CLOCK_REALTIME). Each client notes, for every part
 * it receives, the CLOCK_REALTIME at which the part's last byte arrived and a
 * hash of its JPEG. A part is matched to its publication by content: after the
 * window every distinct JPEG is decoded once and the frame number that the
 * simulated detector draws into its top left corner (the array number modulo
 * 65536) is read back from the picture. Parts whose picture gives no frame
 * number, or one that was not published, count as unmatched. For each image:
 * arrival (time stamp) to the last byte at the last client that got it.
 * Delivery CPU: the IOC's CPU seconds per second (/proc/PID/stat) with the
 * clients, minus the same with no client (encoding alone, always on).
 * Each client count is measured in every round; the figures are medians over
 * the rounds. Memory: VmRSS idle, with 50 clients, and 3 s after they left.
 *
 *   fanoutBench [seconds per phase, default 5] [zeltoDemo path] [rounds, default 3] */
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <simPattern.h>

#include "benchSupport.h"

using namespace zeltobench;

namespace {

const int frameSize = 1024;
/* Goals: every client gets at least 99 % of the images, the last client has an
 * image well within the detector's 40 ms period, delivering to the clients
 * costs at most a tenth of a core, a connection at most 200 KiB, and the
 * memory returns to within 1 MiB once the clients have left. */
const double shareGoal = 99, p99GoalMs = 40, deliveryGoalCores = 0.1;
const double perClientGoalKiB = 200, afterGoalKiB = 1024;

/* The JPEGs the clients received, one copy of each, by hash. */
class ImageStore {
public:
    size_t add(const std::string &jpeg)
    {
        size_t hash = std::hash<std::string_view>()(jpeg);
        std::lock_guard<std::mutex> guard(mutex_);
        images_.emplace(hash, jpeg);
        return hash;
    }
    /* The frame number drawn into each image, by hash (-1: unreadable). */
    std::unordered_map<size_t, int> frameNumbers()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::unordered_map<size_t, int> out;
        for (const auto &entry : images_) {
            int width = 0, height = 0;
            std::vector<unsigned char> luma;
            out[entry.first] = decodeJpegLuma(entry.second, &width, &height, &luma)
                                   ? simPatternReadFrameNumberGrey(luma.data(), width, height,
                                                                   width, frameSize, frameSize)
                                   : -1;
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::unordered_map<size_t, std::string> images_;
};

struct Part {
    double lastByte;
    size_t hash;
};

struct Client {
    std::vector<Part> parts;
    std::atomic<bool> stop{false};
    int fd = -1;
};

void receive(Client *client, int port, ImageStore *store)
{
    client->fd = connectLoopback(port);
    if (client->fd < 0)
        return;
    timeval tv{2, 0};
    setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const char *request = "GET /CAM1.mjpg HTTP/1.0\r\n\r\n";
    if (send(client->fd, request, strlen(request), MSG_NOSIGNAL) < 0)
        return;
    std::string buffer; /* received bytes not yet taken apart */
    std::string image;  /* the current part's JPEG so far */
    std::vector<char> chunk(1 << 20);
    bool inPart = false;
    size_t need = 0; /* bytes of the current part's JPEG still to come */
    while (!client->stop) {
        ssize_t n = recv(client->fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN)
                continue;
            break;
        }
        double now = realtimeSeconds();
        buffer.append(chunk.data(), (size_t)n);
        for (;;) {
            if (!inPart) {
                size_t at = buffer.find("Content-Length: ");
                size_t end = at == std::string::npos ? at : buffer.find("\r\n\r\n", at);
                if (end == std::string::npos)
                    break;
                need = strtoul(buffer.c_str() + at + 16, nullptr, 10);
                buffer.erase(0, end + 4);
                image.clear();
                inPart = true;
            }
            size_t take = need < buffer.size() ? need : buffer.size();
            image.append(buffer, 0, take);
            buffer.erase(0, take);
            need -= take;
            if (need > 0)
                break;
            inPart = false;
            client->parts.push_back(Part{now, store->add(image)});
        }
    }
}

struct Publication {
    int array;
    double stamp;
};

std::vector<Publication> readPublications(const std::string &path)
{
    std::vector<Publication> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("published array ");
        if (at == std::string::npos)
            continue;
        Publication p{};
        if (sscanf(line.c_str() + at, "published array %d, time stamp %lf", &p.array, &p.stamp) == 2)
            out.push_back(p);
    }
    return out;
}

double cpuRate(int pid, double seconds)
{
    double c0 = processCpuSeconds(pid), t0 = monotonicSeconds();
    usleep((useconds_t)(seconds * 1e6));
    return (processCpuSeconds(pid) - c0) / (monotonicSeconds() - t0);
}

/* The figures of one window with count clients. */
struct Window {
    size_t published = 0;  /* images whose array arrived in the window */
    double meanFrames = 0; /* of those, per client */
    double minShare = 0;   /* per cent, the client that got the fewest */
    size_t unmatched = 0;  /* parts matched to no publication, all clients */
    double medianMs = 0, p99Ms = 0, deliveryCores = 0;
};

Window measureWindow(int pid, int port, int count, double seconds, double baseline,
                     const std::string &trace, long *rss)
{
    ImageStore store;
    std::vector<Client> clients(count);
    std::vector<std::thread> threads;
    for (Client &c : clients)
        threads.emplace_back(receive, &c, port, &store);
    sleep(1); /* every client connected and streaming */
    double windowStart = realtimeSeconds();
    Window w;
    w.deliveryCores = cpuRate(pid, seconds) - baseline;
    double windowEnd = realtimeSeconds();
    if (rss)
        *rss = processRssKiB(pid);
    for (Client &c : clients)
        c.stop = true;
    for (Client &c : clients)
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_RDWR);
    for (std::thread &t : threads)
        t.join();
    for (Client &c : clients)
        if (c.fd >= 0)
            close(c.fd);

    /* Images whose array arrived early enough in the window to reach every client in it. */
    auto inWindow = [&](const Publication &p) {
        return p.stamp >= windowStart && p.stamp < windowEnd - 0.5;
    };
    std::map<int, Publication> byFrame; /* by array number modulo 65536 */
    for (const Publication &p : readPublications(trace)) {
        byFrame[p.array & 0xFFFF] = p;
        if (inWindow(p))
            w.published++;
    }
    std::unordered_map<size_t, int> frameOf = store.frameNumbers();
    std::map<int, double> lastAtAny;
    double sumFrames = 0;
    w.minShare = 1e9;
    for (Client &c : clients) {
        int got = 0;
        for (const Part &part : c.parts) {
            auto found = byFrame.find(frameOf[part.hash]);
            if (found == byFrame.end()) {
                w.unmatched++;
                continue;
            }
            const Publication &p = found->second;
            if (!inWindow(p))
                continue;
            got++;
            double &last = lastAtAny[p.array];
            if (part.lastByte > last)
                last = part.lastByte;
        }
        double share = w.published ? 100.0 * got / w.published : 0;
        if (share < w.minShare)
            w.minShare = share;
        sumFrames += got;
    }
    w.meanFrames = sumFrames / count;
    std::vector<double> latency;
    for (const auto &entry : byFrame)
        if (lastAtAny.count(entry.second.array))
            latency.push_back((lastAtAny[entry.second.array] - entry.second.stamp) * 1e3);
    w.medianMs = median(latency);
    w.p99Ms = quantile(latency, 0.99);
    return w;
}

template <typename Field>
double medianOf(const std::vector<Window> &windows, Field field)
{
    std::vector<double> values;
    for (const Window &w : windows)
        values.push_back(field(w));
    return median(values);
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0)
        seconds = 5;
    std::string demo = argc > 2 ? argv[2] : ZELTO_DEMO_PATH;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (rounds < 1)
        rounds = 3;
    char dir[] = "/tmp/zeltoFanoutXXXXXX";
    if (!mkdtemp(dir))
        return 1;
    int port = freePort();
    std::string script = std::string(dir) + "/st.cmd", trace = std::string(dir) + "/trace.log";
    FILE *fp = fopen(script.c_str(), "w");
    fprintf(fp,
            "simDetectorConfig(\"SIM1\", %d, %d, 1, 0, 0, 50, 0)\n"
            "paramSet SIM1 COLOR_MODE 0\nparamSet SIM1 IMAGE_MODE 2\n"
            "paramSet SIM1 ACQ_PERIOD 0.04\nparamSet SIM1 ACQUIRE 1\n"
            "zeltoServerConfigure(%d)\n"
            "zeltoStreamConfigure(\"CAM1\", 2, 0, \"SIM1\", 0, 50, 0, 50, 0)\n"
            "paramSet CAM1 ZELTO_ALWAYS_ON 1\n"
            "asynSetTraceMask CAM1 0 0x11\n"
            "paramSet CAM1 ENABLE_CALLBACKS 1\n",
            frameSize, frameSize, port);
    fclose(fp);

    printf("Fan-out: demo IOC (zeltoDemo -S, ZELTO_HTTP_MAXCONN=64), simulated detector\n"
           "%dx%d mono, 25 arrays/s, stream always on; %g s per phase, %d rounds (medians).\n"
           "Parts are matched to publications by the frame number drawn in each JPEG.\n"
           "Latency = array time stamp -> last byte at the last client (same CLOCK_REALTIME\n"
           "on both sides). Delivery CPU = IOC CPU/s with clients - IOC CPU/s without\n"
           "(encoding alone).\n"
           "Machine: %ld online cores.\n\n",
           frameSize, frameSize, seconds, rounds, sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        FILE *err = freopen(trace.c_str(), "w", stderr);
        (void)err;
        FILE *out = freopen("/dev/null", "w", stdout);
        (void)out;
        /* Streams may hold every slot but five: 50 viewers need 55. */
        setenv("ZELTO_HTTP_MAXCONN", "64", 1);
        execl(demo.c_str(), demo.c_str(), "-S", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    sleep(2);
    double baseline = cpuRate(pid, seconds);
    long rssIdle = processRssKiB(pid);
    printf("IOC CPU without clients (encoding only): %.3f cores\n", baseline);

    const int counts[] = {1, 10, 50};
    std::map<int, std::vector<Window>> results;
    long rss50 = 0;
    for (int round = 0; round < rounds; round++) {
        for (int count : counts) {
            results[count].push_back(measureWindow(pid, port, count, seconds, baseline, trace,
                                                   count == 50 ? &rss50 : nullptr));
            sleep(1);
        }
    }
    sleep(3);
    long rssAfter = processRssKiB(pid);

    printf("%8s %14s %10s %10s %10s %10s %14s   %s\n", "clients", "frames/client", "min share",
           "unmatched", "median ms", "p99 ms", "delivery cores", "min share per round");
    for (int count : counts) {
        const std::vector<Window> &ws = results[count];
        std::string shares;
        for (const Window &w : ws)
            shares += " " + std::to_string((int)(w.minShare + 0.5)) + "%";
        double share = medianOf(ws, [](const Window &w) { return w.minShare; });
        double p99 = medianOf(ws, [](const Window &w) { return w.p99Ms; });
        double cores = medianOf(ws, [](const Window &w) { return w.deliveryCores; });
        printf("%8d %8.1f/%-5.0f %9.1f%% %10.0f %10.2f %10.2f %14.3f  %s\n", count,
               medianOf(ws, [](const Window &w) { return w.meanFrames; }),
               medianOf(ws, [](const Window &w) { return (double)w.published; }), share,
               medianOf(ws, [](const Window &w) { return (double)w.unmatched; }),
               medianOf(ws, [](const Window &w) { return w.medianMs; }), p99, cores, shares.c_str());
        std::string clients = std::to_string(count) + (count == 1 ? " client" : " clients");
        reportGoal("fanout", clients + ": smallest share of images, %", share, ">=", shareGoal);
        reportGoal("fanout", clients + ": p99 latency, ms", p99, "<=", p99GoalMs);
        reportGoal("fanout", clients + ": delivery CPU, cores", cores, "<=", deliveryGoalCores);
    }
    printf("\nMemory (VmRSS): idle %ld KiB, with 50 clients %ld KiB (%+.0f KiB per client), "
           "3 s after they left %ld KiB (%+ld KiB)\n",
           rssIdle, rss50, (rss50 - rssIdle) / 50.0, rssAfter, rssAfter - rssIdle);
    reportGoal("fanout", "memory per client with 50 clients, KiB", (rss50 - rssIdle) / 50.0,
               "<=", perClientGoalKiB);
    reportGoal("fanout", "memory 3 s after the clients left, KiB over idle",
               (double)(rssAfter - rssIdle), "<=", afterGoalKiB);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(script.c_str());
    unlink(trace.c_str());
    rmdir(dir);
    return 0;
}
