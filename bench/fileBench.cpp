/* File-writer benchmark: arrays per second through the real zeltoFile plugin
 * (Stream mode, blocking callbacks, so the producer's call returns once the
 * array is encoded and written) into .avi (msmpeg4v2) and .mp4 (H.264), against
 * the ffmpeg command fed the same frames on its standard input with the same
 * codec and settings, in alternating runs of the same process.
 *
 * Both sides count from the start (plugin: CAPTURE 1; ffmpeg: fork) to the
 * closed file (plugin: the last array's call, which finishes the file; ffmpeg:
 * the process has exited), so both include opening and finishing the file.
 *
 *   fileBench [arrays per run, default 200] [runs, default 3] [ffmpeg, default ffmpeg] */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "benchSupport.h"
#include "zeltoFile.h"

using namespace zeltobench;

namespace {

const int width = 1024, height = 1024, fps = 25, bitrate = 4000000;
/* Distinct pictures, used in turn: the pattern moves as a detector's would. */
const int distinctFrames = 50;

/* threads: the encoder threads the plugin's encoder gets from libavcodec's
 * defaults (1 for msmpeg4v2; libx264 sets its own automatic count), given to
 * the ffmpeg command so that both encode alike; other: the other choice, shown
 * for information. */
struct Target {
    const char *extension;
    const char *ffmpegCodec;
    const char *threads;
    const char *other;
};

const Target targets[] = {{"avi", "msmpeg4v2", "1", "0"}, {"mp4", "libx264", "0", "1"}};

long fileBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

/* Seconds for count arrays through the plugin into dir/plugin.<extension>. */
double pluginRun(BenchSource *source, zeltoFile *plugin, const std::vector<NDArray *> &frames,
                 int count, const std::string &dir, const char *extension, long *bytes)
{
    std::string fileTemplate = std::string("%s%s_%d.") + extension;
    writeStringParam(plugin, "FILE_PATH", dir.c_str());
    writeStringParam(plugin, "FILE_NAME", "plugin");
    writeIntParam(plugin, "FILE_NUMBER", 0);
    writeStringParam(plugin, "FILE_TEMPLATE", fileTemplate.c_str());
    writeIntParam(plugin, "NUM_CAPTURE", count);
    /* CAPTURE 1 opens the file with the last array received, which is not written. */
    source->deliver(frames[0]);
    double t0 = monotonicSeconds();
    writeIntParam(plugin, "CAPTURE", 1);
    for (int i = 0; i < count; i++) source->deliver(frames[(size_t)i % frames.size()]);
    double seconds = monotonicSeconds() - t0;
    if (readIntParam(plugin, "CAPTURE") != 0 || readIntParam(plugin, "WRITE_STATUS") != 0) {
        fprintf(stderr, "fileBench: the plugin did not finish its file cleanly\n");
        exit(1);
    }
    *bytes = fileBytes(dir + "/plugin_0." + extension);
    return seconds;
}

/* Seconds for the ffmpeg command to take count frames on its standard input
 * and finish dir/ffmpeg.<extension>; threads is its encoder thread option. */
double ffmpegRun(const std::string &ffmpeg, const std::vector<NDArray *> &frames, int count,
                 const std::string &dir, const Target &t, const char *threads, long *bytes)
{
    std::string out = dir + "/ffmpeg_threads" + threads + "." + t.extension;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string rate = std::to_string(fps), bits = std::to_string(bitrate);
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "gray", "-s", size,
                                     "-framerate", rate, "-i", "-",
                                     "-c:v", t.ffmpegCodec, "-b:v", bits, "-g", "12",
                                     "-r", rate, "-pix_fmt", "yuv420p", "-s", size,
                                     "-threads", threads, out};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) exit(1);
    double t0 = monotonicSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[0]);
    size_t frameBytes = (size_t)width * height;
    for (int i = 0; i < count; i++) {
        const char *data = static_cast<const char *>(frames[(size_t)i % frames.size()]->pData);
        for (size_t done = 0; done < frameBytes;) {
            ssize_t n = write(pipeFds[1], data + done, frameBytes - done);
            if (n <= 0) {
                fprintf(stderr, "fileBench: ffmpeg stopped reading\n");
                exit(1);
            }
            done += (size_t)n;
        }
    }
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = monotonicSeconds() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "fileBench: %s failed (status %d)\n", ffmpeg.c_str(), status);
        exit(1);
    }
    *bytes = fileBytes(out);
    return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 200;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    std::string ffmpeg = argc > 3 ? argv[3] : "ffmpeg";
    if (count < 1) count = 200;
    if (runs < 1) runs = 3;
    signal(SIGPIPE, SIG_IGN);

    printf("File writer: %d arrays of %dx%d 8-bit mono (%d distinct moving pictures) per run,\n"
           "through zeltoFile (Stream mode, blocking callbacks; ZELTO_BITRATE %d, ZELTO_FPS %d,\n"
           "ZELTO_WIDTH/HEIGHT %dx%d; gop 12 and yuv420p are the plugin's own) vs\n"
           "  %s -f rawvideo -pix_fmt gray -s %dx%d -framerate %d -i - -c:v CODEC -b:v %d\n"
           "     -g 12 -r %d -pix_fmt yuv420p -s %dx%d -threads T OUT\n"
           "fed the same frames through a pipe. Time = start to closed file, both sides\n"
           "(ffmpeg's includes its process start, about 0.1 s); median of %d alternating\n"
           "runs; ratio = plugin rate / ffmpeg rate. T = the encoder threads the plugin's\n"
           "encoder has: 1 for msmpeg4v2 (libavcodec's default), 0 = automatic for libx264\n"
           "(its own default); the ffmpeg command with the other T is shown for information.\n"
           "Machine: %ld online cores.\n\n",
           count, width, height, distinctFrames, bitrate, fps, width, height, ffmpeg.c_str(),
           width, height, fps, bitrate, fps, width, height, runs, sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);

    av_log_set_level(AV_LOG_ERROR);
    char dirTemplate[] = "/tmp/zeltoFileBenchXXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    std::string dir = dirTemplate;

    BenchSource *source = new BenchSource("BENCHSRC");
    zeltoFileConfigure("BENCHFILE", 2, 1, "BENCHSRC", 0, 50, 0);
    zeltoFile *plugin = dynamic_cast<zeltoFile *>(findAsynPortDriver("BENCHFILE"));
    if (!plugin) {
        fprintf(stderr, "fileBench: no file plugin\n");
        return 1;
    }
    writeIntParam(plugin, "ZELTO_WIDTH", width);
    writeIntParam(plugin, "ZELTO_HEIGHT", height);
    writeIntParam(plugin, "ZELTO_BITRATE", bitrate);
    writeIntParam(plugin, "ZELTO_FPS", fps);
    writeIntParam(plugin, "WRITE_MODE", NDFileModeStream);
    writeIntParam(plugin, "ENABLE_CALLBACKS", 1);

    std::vector<NDArray *> frames;
    for (int i = 0; i < distinctFrames; i++) {
        NDArray *pArray = source->pattern(NDUInt8, NDColorModeMono, width, height, 0, i + 1);
        if (!pArray) {
            fprintf(stderr, "fileBench: no array\n");
            return 1;
        }
        frames.push_back(pArray);
    }

    printf("%-5s %-10s %2s %13s %13s %7s %15s %12s %12s\n", "file", "codec", "T", "plugin arr/s",
           "ffmpeg arr/s", "ratio", "ffmpeg other T", "plugin bytes", "ffmpeg bytes");
    for (const Target &t : targets) {
        std::vector<double> plugin_s, ffmpeg_s, other_s;
        long pluginBytes = 0, ffmpegBytes = 0, otherBytes = 0;
        /* One unmeasured round of each warms caches and the page cache of the binaries. */
        pluginRun(source, plugin, frames, 10, dir, t.extension, &pluginBytes);
        ffmpegRun(ffmpeg, frames, 10, dir, t, t.threads, &ffmpegBytes);
        for (int r = 0; r < runs; r++) {
            plugin_s.push_back(pluginRun(source, plugin, frames, count, dir, t.extension,
                                         &pluginBytes));
            ffmpeg_s.push_back(ffmpegRun(ffmpeg, frames, count, dir, t, t.threads, &ffmpegBytes));
            other_s.push_back(ffmpegRun(ffmpeg, frames, count, dir, t, t.other, &otherBytes));
        }
        double pluginRate = count / median(plugin_s), ffmpegRate = count / median(ffmpeg_s);
        printf("%-5s %-10s %2s %13.1f %13.1f %7.2f %8.1f (T %s) %12ld %12ld\n", t.extension,
               t.ffmpegCodec, t.threads, pluginRate, ffmpegRate, pluginRate / ffmpegRate,
               count / median(other_s), t.other, pluginBytes, ffmpegBytes);
        fflush(stdout);
    }

    for (NDArray *pArray : frames) pArray->release();
    for (const Target &t : targets) {
        unlink((dir + "/plugin_0." + t.extension).c_str());
        unlink((dir + "/ffmpeg_threads" + t.threads + "." + t.extension).c_str());
        unlink((dir + "/ffmpeg_threads" + t.other + "." + t.extension).c_str());
    }
    rmdir(dir.c_str());
    return 0;
}
