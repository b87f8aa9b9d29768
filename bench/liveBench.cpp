/* Live publication through the documented nginx front (docs/nginx/live.conf):
 * the IOC's CPU and the latency from an array to the HLS fragment that holds
 * it, for a detector of each size at 25 arrays/s published at its own size.
 *
 *   liveBench ZELTODEMO [SECONDS]
 *
 * For each size the demo IOC runs a start-up script of its own: the simulated
 * detector and the file plug-in FILE1 only (no JPEG stream), so that its CPU
 * is the detector's plus the publication's. The publication's cost is the
 * IOC's CPU while publishing less its CPU before. Latency: the playlist is
 * read every 10 ms; when it lists a new fragment, the fragment is decoded and
 * the frame numbers that the detector drew into its first and last picture
 * are read; the time each of those arrays was made comes from the detector's
 * ARRAY_COUNTER, sampled through the shell and fitted to a straight line. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"
#include "demoShell.h"
#include "liveServer.h"
#include "simPattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace zeltobench;

namespace {

struct Size {
    const char *label;
    int width, height;
};

/* The frame numbers in the first and last picture of a fragment, and its
 * picture count; false when it cannot be decoded. */
bool fragmentFrames(const std::string &path, int sourceWidth, int sourceHeight, int *first,
                    int *last, int *pictures)
{
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return false;
    avformat_find_stream_info(ic, nullptr);
    const AVCodec *decoder = nullptr;
    int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    AVCodecContext *dc = index >= 0 ? avcodec_alloc_context3(decoder) : nullptr;
    bool ok = false;
    *pictures = 0;
    if (dc && avcodec_parameters_to_context(dc, ic->streams[index]->codecpar) >= 0 &&
        avcodec_open2(dc, decoder, nullptr) == 0) {
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        auto take = [&] {
            while (avcodec_receive_frame(dc, frame) == 0) {
                int number = simPatternReadFrameNumberGrey(frame->data[0], frame->width,
                                                           frame->height, frame->linesize[0],
                                                           sourceWidth, sourceHeight);
                if (*pictures == 0)
                    *first = number;
                *last = number;
                (*pictures)++;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(ic, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(dc, packet) == 0)
                take();
            av_packet_unref(packet);
        }
        avcodec_send_packet(dc, nullptr);
        take();
        ok = *pictures > 0 && *first >= 0 && *last >= 0;
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&dc);
    avformat_close_input(&ic);
    return ok;
}

/* Least-squares line through (counter, time): when array n was made. */
struct CounterClock {
    std::vector<double> counters, times;
    void sample(long counter, double time)
    {
        counters.push_back(static_cast<double>(counter));
        times.push_back(time);
    }
    double timeOf(double n) const
    {
        double sn = 0, st = 0, snn = 0, snt = 0, k = static_cast<double>(counters.size());
        for (size_t i = 0; i < counters.size(); i++) {
            sn += counters[i];
            st += times[i];
            snn += counters[i] * counters[i];
            snt += counters[i] * times[i];
        }
        double slope = (k * snt - sn * st) / (k * snn - sn * sn);
        return (st - slope * sn) / k + slope * n;
    }
};

/* The full array number of a frame number read modulo 65536, near counter. */
long unwrap(int number, long counter)
{
    long n = counter - ((counter - number) % 65536 + 65536) % 65536;
    return n;
}

void measure(const std::string &demo, const Size &size, double seconds)
{
    char folder[] = "/tmp/zelto-livebench-XXXXXX";
    if (!mkdtemp(folder))
        return;
    const std::string script = std::string(folder) + "/st.cmd";
    std::ofstream(script) << "simDetectorConfig(\"SIM1\", " << size.width << ", " << size.height
                          << ", 1, 0, 0, 50, 0)\n"
                             "paramSet SIM1 COLOR_MODE 0\nparamSet SIM1 IMAGE_MODE 2\n"
                             "paramSet SIM1 ACQ_PERIOD 0.04\nparamSet SIM1 ACQUIRE 1\n"
                             "zeltoFileConfigure(\"FILE1\", 16, 0, \"SIM1\", 0, 50, 0)\n"
                             "paramSet FILE1 ENABLE_CALLBACKS 1\n";
    LiveServer server;
    if (!server.start()) {
        printf("%s: nginx did not start\n", size.label);
        return;
    }
    DemoShell ioc(demo, script);
    if (!ioc.started() || !ioc.waitForArray("FILE1", 20)) {
        printf("%s: the IOC did not start\n", size.label);
        return;
    }
    int pid = ioc.process().pid();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = processCpuSeconds(pid), t0 = monotonicSeconds();
    double detectorRate = ioc.rate("SIM1", "ARRAY_COUNTER", seconds / 2);
    double idleCores = (processCpuSeconds(pid) - cpu0) / (monotonicSeconds() - t0);

    ioc.set("FILE1", "ZELTO_WIDTH", size.width);
    ioc.set("FILE1", "ZELTO_HEIGHT", size.height);
    ioc.set("FILE1", "FILE_PATH", server.publishPath());
    ioc.set("FILE1", "FILE_NAME", "cam1");
    ioc.set("FILE1", "FILE_TEMPLATE", "%s%s");
    ioc.set("FILE1", "WRITE_MODE", 2);
    ioc.set("FILE1", "NUM_CAPTURE", 0);
    ioc.set("FILE1", "CAPTURE", 1);
    if (ioc.getInt("FILE1", "CAPTURE") != 1) {
        printf("%s: publication refused: %s\n", size.label,
               ioc.get("FILE1", "WRITE_MESSAGE").c_str());
        return;
    }
    /* Warm-up: the first fragments, and the encoder's first key frame. */
    std::this_thread::sleep_for(std::chrono::seconds(3));

    CounterClock clock;
    std::set<std::string> seen;
    for (const std::string &f : fragmentsOf(server.playlist("cam1")))
        seen.insert(f);
    struct Listed {
        std::string name;
        double time;
    };
    std::vector<Listed> listed;
    long dropped0 = ioc.getInt("FILE1", "DROPPED_ARRAYS");
    cpu0 = processCpuSeconds(pid);
    t0 = monotonicSeconds();
    for (int i = 0; monotonicSeconds() - t0 < seconds; i++) {
        if (i % 10 == 0) {
            double before = monotonicSeconds();
            long counter = ioc.getInt("SIM1", "ARRAY_COUNTER");
            clock.sample(counter, (before + monotonicSeconds()) / 2);
        }
        double now = monotonicSeconds();
        for (const std::string &f : fragmentsOf(server.playlist("cam1")))
            if (seen.insert(f).second)
                listed.push_back({f, now});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double publishingCores = (processCpuSeconds(pid) - cpu0) / (monotonicSeconds() - t0);
    long dropped = ioc.getInt("FILE1", "DROPPED_ARRAYS") - dropped0;
    long lastCounter = ioc.getInt("SIM1", "ARRAY_COUNTER");

    std::vector<double> newest, oldest, durations;
    for (const Listed &l : listed) {
        int first = -1, last = -1, pictures = 0;
        if (!fragmentFrames(server.hlsFolder() + "/" + l.name, size.width, size.height, &first,
                            &last, &pictures))
            continue;
        newest.push_back(l.time - clock.timeOf(unwrap(last, lastCounter)));
        oldest.push_back(l.time - clock.timeOf(unwrap(first, lastCounter)));
        durations.push_back(pictures / detectorRate);
    }
    ioc.set("FILE1", "CAPTURE", 0);
    printf("%-10s %6.1f/s %6.2f  %6.2f  %6.2f   %4zu  %6.2f  %6.0f %6.0f %6.0f  %6.0f %6.0f  %ld\n",
           size.label, detectorRate, idleCores, publishingCores, publishingCores - idleCores,
           newest.size(), median(durations), median(newest) * 1000, quantile(newest, 0.0) * 1000,
           quantile(newest, 1.0) * 1000, median(oldest) * 1000, quantile(oldest, 1.0) * 1000,
           dropped);
    std::remove(script.c_str());
    rmdir(folder);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ZELTODEMO [SECONDS]\n", argv[0]);
        return 2;
    }
    std::string missing = LiveServer::missingTools();
    if (!missing.empty()) {
        fprintf(stderr, "not installed: %s (scripts/install-test-tools.sh)\n", missing.c_str());
        return 1;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 12;
    av_log_set_level(AV_LOG_ERROR);
    printf(
        "Live publication: the demo IOC (simulated detector, 8-bit mono, 25 arrays/s, and\n"
        "FILE1 only) publishes H.264 at the detector's size (ZELTO_BITRATE 4000000, ZELTO_GOP 0)\n"
        "to nginx's RTMP module, which cuts 1 s HLS fragments (docs/nginx/live.conf).\n"
        "CPU in cores (/proc/PID/stat): the IOC before publishing, while publishing, and the\n"
        "difference; over %.0f s each. Latency in ms from the moment an array was made to\n"
        "the moment the playlist lists the fragment holding it, for the fragment's last\n"
        "(newest) and first (oldest) array; %.0f s of fragments.\n\n",
        seconds / 2, seconds);
    printf("%-10s %8s %6s  %6s  %6s   %4s  %6s  %6s %6s %6s  %6s %6s  %s\n", "size", "detector",
           "idle", "publ.", "cost", "frag", "frag s", "newest", "min", "max", "oldest", "max",
           "dropped");
    const Size sizes[] = {{"1920x1080", 1920, 1080}, {"1024x1024", 1024, 1024}};
    for (const Size &size : sizes)
        measure(argv[1], size, seconds);
    return 0;
}
