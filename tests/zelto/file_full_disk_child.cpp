/* Records into a full "disk": a Stream capture of the file plugin in a process
 * whose files may grow to only a few MiB. Run by the file plugin's error tests
 * as
 *     file_full_disk_child DIRECTORY LIMIT_BYTES EXTENSION
 * Exit code: 0 when every check held, else the number of the first check that
 * failed (with a line on standard error). */
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

const int W = 640, H = 480;

/* Noise defeats compression, so the file outgrows the limit quickly. */
NDArray *noise(Rig &rig, int k)
{
    NDArray *a = makeMono8(rig.source->pNDArrayPool, W, H, k % 8);
    uint8_t *p = static_cast<uint8_t *>(a->pData);
    for (size_t i = 0; i < a->dataSize; i++)
        p[i] = (uint8_t)((i + 977u * k) * 2654435761u >> 13);
    return a;
}

int failed(int check, const std::string &detail)
{
    fprintf(stderr, "check %d failed: %s\n", check, detail.c_str());
    return check;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

int recordIntoAFullDisk(const std::string &directory, rlim_t limit, const std::string &extension)
{
    /* Without this a write beyond the limit would end the process. */
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit original;
    getrlimit(RLIMIT_FSIZE, &original);
    struct rlimit small = original;
    small.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0)
        return failed(1, "setrlimit");

    Rig rig("FULLDISK");
    rig.set(zeltoFileBitrateString, 20000000);
    rig.set(NDFilePathString, directory);
    rig.set(NDFileNameString, std::string("full"));
    rig.set(NDFileTemplateString, "%s%s_%3.3d" + extension);
    rig.set(NDAutoIncrementString, 1);
    rig.set(NDFileWriteModeString, NDFileModeStream);
    rig.set(NDFileNumCaptureString, 0);
    rig.publish(noise(rig, 0));
    rig.set(NDFileCaptureString, 1);
    if (rig.getInt(NDFileCaptureString) != 1)
        return failed(2, "no capture: " + rig.getString(NDFileWriteMessageString));
    const std::string file = rig.getString(NDFullFileNameString);
    int published = 0;
    while (published < 300 && rig.getInt(NDFileCaptureString) == 1)
        rig.publish(noise(rig, ++published));

    if (rig.getInt(NDFileCaptureString) != 0)
        return failed(3, "the capture went on through " + std::to_string(published) + " arrays");
    if (rig.getInt(NDFileWriteStatusString) != 1)
        return failed(4, "WRITE_STATUS is not 1");
    std::string message = rig.getString(NDFileWriteMessageString);
    if (message.find("error writing file " + file + ": File too large") != 0 || message.size() > 255)
        return failed(5, "WRITE_MESSAGE \"" + message + "\"");
    /* The plugin's line, and the base's of the failed write. */
    std::string trace = rig.trace();
    if (count(trace, "zeltoFile:writeFile: Error while writing video frame\n") != 1 ||
        count(trace, "\n") != 2)
        return failed(6, "trace:\n" + trace);
    Recording r = readRecording(file);
    int numCaptured = rig.getInt(NDFileNumCapturedString);
    if (!r.opened)
        return failed(7, file + " cannot be read");
    if ((int)r.grey.size() != numCaptured || numCaptured < 1)
        return failed(8, std::to_string(r.grey.size()) + " frames in the file, NUM_CAPTURED " +
                             std::to_string(numCaptured) + ", " + message);
    if (std::filesystem::file_size(file) > limit)
        return failed(9, "the file outgrew the limit");
    for (int k = 0; k < 3; k++)
        rig.publish(noise(rig, ++published));
    if (rig.getInt(NDFileNumCapturedString) != numCaptured || rig.trace() != trace)
        return failed(10, "arrays after the stop changed something");

    if (setrlimit(RLIMIT_FSIZE, &original) != 0)
        return failed(11, "setrlimit");
    rig.set(NDFileCaptureString, 1);
    for (int k = 0; k < 3; k++)
        rig.publish(makeMono8(rig.source->pNDArrayPool, W, H, k));
    rig.set(NDFileCaptureString, 0);
    if (rig.getInt(NDFileWriteStatusString) != 0)
        return failed(12, "the next capture: " + rig.getString(NDFileWriteMessageString));
    std::string next = rig.getString(NDFullFileNameString);
    if (next == file || readRecording(next).grey.size() != 3 ||
        rig.getInt(NDFileNumCapturedString) != 3)
        return failed(13, "the next capture did not record 3 arrays into " + next);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 100;
    av_log_set_level(AV_LOG_QUIET);
    return recordIntoAFullDisk(argv[1], (rlim_t)strtoull(argv[2], nullptr, 10), argv[3]);
}
