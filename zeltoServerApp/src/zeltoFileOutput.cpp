#include "zeltoFileOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

/* The context's buffer; the muxers write packets of any size through it. */
#define ZELTO_OUTPUT_BUFFER 65536
/* Space is taken ahead in steps of this, so that a step costs one call for
 * many packets; near a full disk only what is needed is asked for. */
#define ZELTO_RESERVE_STEP (8 << 20)
/* The trailer of a file of n frames: at most this much fixed, plus this much a
 * frame. The largest per-frame share is an MP4's sample tables (size, time,
 * composition offset, key frame, chunk: about 45 bytes a frame); an AVI's index
 * takes 16 (and 8 for an OpenDML one), Matroska's cues less. */
#define ZELTO_TRAILER_FIXED (64 << 10)
#define ZELTO_TRAILER_PER_FRAME 64

zeltoFileOutput::~zeltoFileOutput()
{
    AVIOContext *pb = pb_;
    if (pb_)
        close(&pb);
}

bool zeltoFileOutput::takes(const char *fileName)
{
    const char *protocol = avio_find_protocol_name(fileName);
    return protocol && strcmp(protocol, "file") == 0;
}

int zeltoFileOutput::refuse(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(error, text, sizeof text);
    reason_ = text;
    return error;
}

int zeltoFileOutput::fail(int error)
{
    if (error_ == 0) {
        error_ = error;
        refuse(error);
    }
    return error;
}

int zeltoFileOutput::open(const char *fileName, AVIOContext **pb)
{
    const char *path = strncmp(fileName, "file:", 5) == 0 ? fileName + 5 : fileName;
    position_ = end_ = reserved_ = written_ = given_ = 0;
    reserving_ = true;
    /* Taking space beyond the process's file-size limit would raise SIGXFSZ,
     * which ends the process unless it is ignored. */
    struct rlimit limit;
    sizeLimit_ = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? (int64_t)limit.rlim_cur
                     : INT64_MAX;
    error_ = 0;
    reason_.clear();
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return fail(AVERROR(errno));
    unsigned char *buffer = static_cast<unsigned char *>(av_malloc(ZELTO_OUTPUT_BUFFER));
    if (buffer)
        pb_ = avio_alloc_context(buffer, ZELTO_OUTPUT_BUFFER, 1, this, nullptr, writePacket, seekTo);
    if (!pb_) {
        av_free(buffer);
        ::close(fd_);
        fd_ = -1;
        return fail(AVERROR(ENOMEM));
    }
    *pb = pb_;
    return 0;
}

int zeltoFileOutput::writePacket(void *opaque, uint8_t *buf, int size)
{
    zeltoFileOutput *self = static_cast<zeltoFileOutput *>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(self->fd_, buf + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return self->fail(n < 0 ? AVERROR(errno) : AVERROR(EIO));
        done += (int)n;
        self->position_ += n;
        self->written_ += n;
        if (self->position_ > self->end_)
            self->end_ = self->position_;
    }
    return size;
}

int64_t zeltoFileOutput::seekTo(void *opaque, int64_t offset, int whence)
{
    zeltoFileOutput *self = static_cast<zeltoFileOutput *>(opaque);
    /* The file may be longer than what was written (space taken ahead): its
     * size and its end are those of the written bytes. */
    if (whence == AVSEEK_SIZE)
        return self->end_;
    int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = self->position_ + offset; break;
    case SEEK_END: target = self->end_ + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    if (lseek(self->fd_, target, SEEK_SET) < 0)
        return AVERROR(errno);
    self->position_ = target;
    return target;
}

int zeltoFileOutput::flush()
{
    if (!pb_)
        return error_;
    avio_flush(pb_);
    if (pb_->error < 0)
        fail(pb_->error);
    return error_;
}

int zeltoFileOutput::reserve(int64_t end)
{
    if (!reserving_ || end <= reserved_)
        return 0;
    if (end > sizeLimit_)
        return refuse(AVERROR(EFBIG));
    int64_t ask = end > reserved_ + ZELTO_RESERVE_STEP ? end : reserved_ + ZELTO_RESERVE_STEP;
    if (ask > sizeLimit_)
        ask = sizeLimit_;
    for (;;) {
        int error = posix_fallocate(fd_, reserved_, ask - reserved_);
        if (error == 0) {
            reserved_ = ask;
            return 0;
        }
        if (error == EOPNOTSUPP || error == EINVAL || error == ENODEV || error == ENOSYS) {
            /* Nothing can be taken ahead here; writes report a full disk. */
            reserving_ = false;
            return 0;
        }
        if (ask == end)
            return refuse(AVERROR(error));
        ask = end;
    }
}

int zeltoFileOutput::reserveForPacket(int packetBytes, int64_t frames)
{
    int error = flush();
    if (error < 0)
        return error;
    /* Packet bytes given but not yet written: what the muxer holds back. */
    int64_t held = given_ > written_ ? given_ - written_ : 0;
    int64_t need = end_ + 2 * (int64_t)packetBytes + 2 * held + ZELTO_TRAILER_FIXED +
                   ZELTO_TRAILER_PER_FRAME * frames;
    error = reserve(need);
    if (error == 0)
        given_ += packetBytes;
    return error;
}

int zeltoFileOutput::close(AVIOContext **pb)
{
    if (!pb_)
        return error_;
    flush();
    if (ftruncate(fd_, end_) != 0)
        fail(AVERROR(errno));
    if (::close(fd_) != 0)
        fail(AVERROR(errno));
    fd_ = -1;
    av_freep(&pb_->buffer);
    avio_context_free(&pb_);
    if (pb)
        *pb = nullptr;
    return error_;
}
