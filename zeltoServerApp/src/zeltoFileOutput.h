/* Where a recording into a file goes: an AVIOContext over a descriptor of the
 * plugin's own, in place of libavformat's file protocol, so that
 *   - a failed write keeps the system's reason ("No space left on device");
 *   - the disk space that the next packet and the file's trailer will need is
 *     taken (allocated to the file) before the muxer gets the packet. On a full
 *     disk the recording then stops with room to finish the file: its trailer
 *     goes into space already held, and the file stays playable with every
 *     packet that went in. Closing cuts the file back to what was written.
 * Names with a protocol other than "file:" (network destinations) are not for
 * this class. */
#ifndef ZELTO_FILE_OUTPUT_H
#define ZELTO_FILE_OUTPUT_H

#include <stdint.h>

#include <string>

extern "C" {
#include <libavformat/avio.h>
}

class zeltoFileOutput {
public:
    zeltoFileOutput() = default;
    ~zeltoFileOutput();
    zeltoFileOutput(const zeltoFileOutput &) = delete;
    zeltoFileOutput &operator=(const zeltoFileOutput &) = delete;

    /* Whether fileName is a plain file (a path, or "file:" and a path). */
    static bool takes(const char *fileName);

    /* Creates or empties the file and sets *pb to a context that writes to it.
     * 0, or a negative AVERROR code with reason() set. */
    int open(const char *fileName, AVIOContext **pb);
    bool owns(const AVIOContext *pb) const { return pb && pb == pb_; }

    /* Before a packet of packetBytes goes to the muxer: holds on disk room for
     * it, for what the muxer still holds back, and for the trailer of a file
     * of frames frames. 0, or a negative AVERROR code with reason() set when
     * the disk (or the file-size limit) has no room. Every byte given so far
     * is flushed to the file first. */
    int reserveForPacket(int packetBytes, int64_t frames);

    /* Hands every byte given so far to the file: 0, or the write error. */
    int flush();

    /* Flushes, cuts the file to the bytes written, closes it and sets *pb to
     * null. 0, or the first error of a write (also one before) or the close;
     * room refused by reserveForPacket is no error here. */
    int close(AVIOContext **pb);

    /* The system's text for the failure last returned; "" without one. */
    const std::string &reason() const { return reason_; }

private:
    static int writePacket(void *opaque, uint8_t *buf, int size);
    static int64_t seekTo(void *opaque, int64_t offset, int whence);
    int refuse(int error);
    int fail(int error);
    int reserve(int64_t end);

    int fd_ = -1;
    AVIOContext *pb_ = nullptr;
    int64_t position_ = 0;  /* where the next write lands */
    int64_t end_ = 0;       /* bytes of the file so far (its size once cut) */
    int64_t reserved_ = 0;  /* the file holds disk space up to here */
    bool reserving_ = true; /* false on a file system that cannot allocate ahead */
    int64_t sizeLimit_ = 0; /* the process's file-size limit (RLIMIT_FSIZE) */
    int64_t written_ = 0;   /* bytes handed to the file, rewrites included */
    int64_t given_ = 0;     /* packet bytes given to the muxer, and its header */
    int error_ = 0;         /* the first failed write or close, as an AVERROR code */
    std::string reason_;
};

#endif
