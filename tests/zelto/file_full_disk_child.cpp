/* Records into a full "disk": the file plugin in a process whose files may
 * grow to a few hundred KiB. Run by the file plugin's error tests as
 *     file_full_disk_child DIRECTORY LIMIT_BYTES */
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "file_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

const int W = 640, H = 480;

/* In this process, whose files may grow to only `limit` bytes (SIGXFSZ
 * ignored, so writes fail with EFBIG), records into a full "disk", then lifts
 * the limit and records again. Exit code: 0 when every check held, else the
 * number of the first check that failed. */
int recordIntoAFullDisk(const std::string &directory, rlim_t limit)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit original;
    getrlimit(RLIMIT_FSIZE, &original);
    struct rlimit small = original;
    small.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 1;
    Rig rig("FULLDISK");
    rig.set(zeltoFileBitrateString, 20000000);
    if (rig.open(directory + "/full.avi") != asynSuccess) return 2;
    int refused = 0;
    for (int k = 0; k < 40; k++) {
        NDArray *a = makeMono8(rig.source->pNDArrayPool, W, H, k % 8);
        /* Noise defeats compression, so the file outgrows the limit quickly. */
        uint8_t *p = static_cast<uint8_t *>(a->pData);
        for (size_t i = 0; i < a->dataSize; i++) p[i] = (uint8_t)(i * 2654435761u >> 13);
        if (rig.write(a) != asynSuccess) refused++;
        a->release();
    }
    if (refused == 0) return 3;
    if (rig.close() != asynError) return 4;
    if (rig.trace().find("zeltoFile:writeFile: Error while writing video frame\n") == std::string::npos)
        return 5;
    if (setrlimit(RLIMIT_FSIZE, &original) != 0) return 6;
    if (rig.open(directory + "/after.avi") != asynSuccess) return 7;
    for (int k = 0; k < 3; k++) {
        NDArray *a = makeMono8(rig.source->pNDArrayPool, W, H, k);
        if (rig.write(a) != asynSuccess) return 8;
        a->release();
    }
    if (rig.close() != asynSuccess) return 9;
    if (readRecording(directory + "/after.avi").grey.size() != 3) return 10;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return 100;
    av_log_set_level(AV_LOG_QUIET);
    return recordIntoAFullDisk(argv[1], (rlim_t)strtoull(argv[2], nullptr, 10));
}
