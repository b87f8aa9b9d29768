/* While an image is being encoded, the current one is still handed out at
 * once: the encode runs outside the stream's lock. An encoder that wraps the
 * real one holds an encode up until the test lets it go. */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

namespace {

/* Holds each encode, while armed, until released (or, so that a stream that
 * still encodes under its lock cannot hang the test, until a time-out). */
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, holding = false, released = false, timedOut = false;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed)
            return;
        holding = true;
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; }))
            timedOut = true;
        holding = false;
        armed = false;
    }
    bool waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return holding; });
    }
    /* Whether an encode is held up now. */
    bool stillHolding()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return holding && !timedOut;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

Gate gate;

class HeldEncoder : public zeltoJpegEncoder {
public:
    explicit HeldEncoder(std::unique_ptr<zeltoJpegEncoder> inner)
        : zeltoJpegEncoder(nullptr, "test"),
          inner_(std::move(inner))
    {
    }
    AVPixelFormat pictureFormat(AVPixelFormat source, bool atSize) const override
    {
        return inner_->pictureFormat(source, atSize);
    }
    int encode(AVFrame *picture, int quality, const uint8_t **jpeg, size_t *bytes) override
    {
        gate.pass();
        return inner_->encode(picture, quality, jpeg, bytes);
    }

protected:
    /* The size given here is already the encoded one: the inner encoder
     * keeps it. */
    bool open(int width, int height, int threads) override
    {
        return inner_->prepare(width, height, threads);
    }
    void close() override {}

private:
    std::unique_ptr<zeltoJpegEncoder> inner_;
};

std::unique_ptr<zeltoJpegEncoder> makeHeld(int kind, const AVCodec *mjpeg, asynUser *pasynUser,
                                           const char *driverName)
{
    return std::unique_ptr<zeltoJpegEncoder>(
        new HeldEncoder(zeltoMakeJpegEncoder(kind, mjpeg, pasynUser, driverName)));
}

}  // namespace

TEST(ZeltoEncodeLock, index_and_a_new_viewer_get_the_current_image_while_the_next_is_encoded)
{
    auto realMaker = zeltoJpegEncoderMaker;
    zeltoJpegEncoderMaker = makeHeld;
    StreamUnderTest s = alwaysOnStream("HELD", 1);
    zeltoJpegEncoderMaker = realMaker;
    ASSERT_EQ(s.stream->publishedCount(), 1u);
    int port = serverPort();

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.armed = true;
    }
    std::thread arrival(
        [&] { s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 2)); });
    ASSERT_TRUE(gate.waitUntilHolding()) << "the second array never reached the encoder";

    std::string index = snapshotJpeg(httpGet(port, "/" + s.name + ".index"));
    bool indexWhileHeld = gate.stillHolding();
    StreamClient viewer;
    ASSERT_TRUE(viewer.open(port, s.name));
    std::string first = viewer.next();
    bool viewerWhileHeld = gate.stillHolding();
    EXPECT_EQ(s.stream->publishedCount(), 1u);

    gate.release();
    arrival.join();
    EXPECT_TRUE(indexWhileHeld) << ".index waited for the encode";
    EXPECT_TRUE(viewerWhileHeld) << "the viewer's first part waited for the encode";
    EXPECT_EQ(frameOf(index, 320, 240), 1) << "the current image, not the one being encoded";
    EXPECT_EQ(frameOf(first, 320, 240), 1);
    EXPECT_EQ(s.stream->publishedCount(), 2u);
    EXPECT_EQ(frameOf(viewer.next(), 320, 240), 2) << "then the new image";
    EXPECT_EQ(frameOf(snapshotJpeg(httpGet(port, "/" + s.name + ".index")), 320, 240), 2);
}
