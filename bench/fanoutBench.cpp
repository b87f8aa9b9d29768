/* Fan-out and memory benchmark: the demo IOC as a process (simulated detector
 * 1024 x 1024 mono at 25 arrays/s, stream always on) with 1, 10 and 50
 * Motion-JPEG clients on loopback.
 *
 * Method: the stream's flow trace names each published image (array number,
 * the array's time stamp on CLOCK_REALTIME, JPEG bytes); each client notes the
 * CLOCK_REALTIME at which the last byte of every part arrived and its length.
 * A client's parts are matched in order to the publications by length. For
 * each image: arrival (time stamp) to the last byte at the last client that
 * got it. Delivery CPU: the IOC's CPU seconds per second (/proc/PID/stat)
 * with the clients, minus the same with no client (encoding alone, always on).
 * Memory: VmRSS idle, with 50 clients, and 3 s after they left.
 *
 *   fanoutBench [seconds per phase, default 5] [zeltoDemo path] */
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"

using namespace zeltobench;

namespace {

struct Part {
    double lastByte;
    int length;
};

struct Client {
    std::vector<Part> parts;
    std::atomic<bool> stop{false};
    int fd = -1;
};

void receive(Client *client, int port)
{
    client->fd = connectLoopback(port);
    if (client->fd < 0) return;
    timeval tv{2, 0};
    setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const char *request = "GET /CAM1.mjpg HTTP/1.0\r\n\r\n";
    if (send(client->fd, request, strlen(request), MSG_NOSIGNAL) < 0) return;
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    size_t need = 0;  /* bytes of the current part's image still to come */
    int length = 0;
    while (!client->stop) {
        ssize_t n = recv(client->fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) continue;
            break;
        }
        double now = realtimeSeconds();
        buffer.append(chunk.data(), (size_t)n);
        for (;;) {
            if (need == 0) {
                size_t at = buffer.find("Content-Length: ");
                size_t end = at == std::string::npos ? at : buffer.find("\r\n\r\n", at);
                if (end == std::string::npos) break;
                length = atoi(buffer.c_str() + at + 16);
                buffer.erase(0, end + 4);
                need = (size_t)length;
            }
            if (buffer.size() < need) {
                need -= buffer.size();
                buffer.clear();
                break;
            }
            buffer.erase(0, need);
            need = 0;
            client->parts.push_back(Part{now, length});
        }
    }
}

struct Publication {
    int array;
    double stamp;
    int bytes;
};

std::vector<Publication> readPublications(const std::string &path)
{
    std::vector<Publication> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("published array ");
        if (at == std::string::npos) continue;
        Publication p{};
        if (sscanf(line.c_str() + at, "published array %d, time stamp %lf, %d bytes", &p.array,
                   &p.stamp, &p.bytes) == 3)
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

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0) seconds = 5;
    std::string demo = argc > 2 ? argv[2] : ZELTO_DEMO_PATH;
    char dir[] = "/tmp/zeltoFanoutXXXXXX";
    if (!mkdtemp(dir)) return 1;
    int port = freePort();
    std::string script = std::string(dir) + "/st.cmd", trace = std::string(dir) + "/trace.log";
    FILE *fp = fopen(script.c_str(), "w");
    fprintf(fp,
            "simDetectorConfig(\"SIM1\", 1024, 1024, 1, 0, 0, 50, 0)\n"
            "paramSet SIM1 COLOR_MODE 0\nparamSet SIM1 IMAGE_MODE 2\n"
            "paramSet SIM1 ACQ_PERIOD 0.04\nparamSet SIM1 ACQUIRE 1\n"
            "zeltoServerConfigure(%d)\n"
            "zeltoStreamConfigure(\"CAM1\", 2, 0, \"SIM1\", 0, 50, 0, 50, 0)\n"
            "paramSet CAM1 ZELTO_ALWAYS_ON 1\n"
            "asynSetTraceMask CAM1 0 0x11\n"
            "paramSet CAM1 ENABLE_CALLBACKS 1\n",
            port);
    fclose(fp);

    printf("Fan-out: demo IOC (zeltoDemo -S), simulated detector 1024x1024 mono, 25 arrays/s,\n"
           "stream always on; %g s per phase. Latency = array time stamp -> last byte at the\n"
           "last client (same CLOCK_REALTIME on both sides). Delivery CPU = IOC CPU/s with\n"
           "clients - IOC CPU/s without (encoding alone).\n\n",
           seconds);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        FILE *err = freopen(trace.c_str(), "w", stderr);
        (void)err;
        FILE *out = freopen("/dev/null", "w", stdout);
        (void)out;
        execl(demo.c_str(), demo.c_str(), "-S", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    sleep(2);
    double baseline = cpuRate(pid, seconds);
    long rssIdle = processRssKiB(pid);
    printf("IOC CPU without clients (encoding only): %.3f cores\n", baseline);
    printf("%8s %12s %10s %12s %12s %14s\n", "clients", "frames/client", "min share",
           "median ms", "p99 ms", "delivery cores");

    long rss50 = 0;
    for (int count : {1, 10, 50}) {
        std::vector<Client> clients(count);
        std::vector<std::thread> threads;
        for (Client &c : clients) threads.emplace_back(receive, &c, port);
        sleep(1);  /* every client connected and streaming */
        double windowStart = realtimeSeconds();
        double cpu = cpuRate(pid, seconds);
        double windowEnd = realtimeSeconds();
        if (count == 50) rss50 = processRssKiB(pid);
        for (Client &c : clients) c.stop = true;
        for (Client &c : clients)
            if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
        for (std::thread &t : threads) t.join();
        for (Client &c : clients)
            if (c.fd >= 0) close(c.fd);

        std::vector<Publication> pubs = readPublications(trace);
        /* The images arrived (time stamp) inside the window, with the last byte seen per client. */
        std::map<int, double> lastAtAny;
        std::map<int, int> receivers;
        double minShare = 1e9, sumFrames = 0;
        size_t inWindow = 0;
        for (const Publication &p : pubs)
            if (p.stamp >= windowStart && p.stamp < windowEnd - 0.5) inWindow++;
        for (Client &c : clients) {
            size_t next = 0;
            int got = 0;
            for (const Part &part : c.parts) {
                while (next < pubs.size() && pubs[next].bytes != part.length) next++;
                if (next >= pubs.size()) break;
                const Publication &p = pubs[next++];
                if (p.stamp < windowStart || p.stamp >= windowEnd - 0.5) continue;
                got++;
                receivers[p.array]++;
                double &last = lastAtAny[p.array];
                if (part.lastByte > last) last = part.lastByte;
            }
            double share = inWindow ? (double)got / inWindow : 0;
            if (share < minShare) minShare = share;
            sumFrames += got;
        }
        std::vector<double> latency;
        for (const Publication &p : pubs)
            if (lastAtAny.count(p.array)) latency.push_back((lastAtAny[p.array] - p.stamp) * 1e3);
        printf("%8d %7.1f/%-5zu %9.1f%% %12.2f %12.2f %14.3f\n", count, sumFrames / count, inWindow,
               minShare * 100, median(latency), quantile(latency, 0.99), cpu - baseline);
        fflush(stdout);
        sleep(1);
    }
    sleep(3);
    long rssAfter = processRssKiB(pid);
    printf("\nMemory (VmRSS): idle %ld KiB, with 50 clients %ld KiB (%+.0f KiB per client), "
           "3 s after they left %ld KiB (%+ld KiB)\n",
           rssIdle, rss50, (rss50 - rssIdle) / 50.0, rssAfter, rssAfter - rssIdle);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(script.c_str());
    unlink(trace.c_str());
    rmdir(dir);
    return 0;
}
