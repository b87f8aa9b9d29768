/* The registry's limit of 64 streams, in a process of its own because it
 * uses up the registry. */
#include "zeltoReplyChecks.h"

// Fills the registry through makeStream, then calls zeltoStreamConfigure directly for one more and
// checks its status, its message and that no port of that name exists. The content page and a
// fresh image on the last stream show that the others still work.
TEST(ZeltoRegistry, the_sixty_fifth_stream_is_refused_and_the_first_sixty_four_keep_working)
{
    StreamUnderTest last;
    while (createdStreams().size() < 64)
        last = makeStream("R");
    testing::internal::CaptureStdout();
    std::string extra = uniqueName("R");
    // The source port exists before the call, so a missing source cannot be what causes the
    // refusal.
    TestSource *source = new TestSource((extra + "_SRC").c_str());
    (void)source;
    int status = zeltoStreamConfigure(extra.c_str(), 2, 1, (extra + "_SRC").c_str(), 0, 0, 0, 50, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 3);
    EXPECT_NE(out.find("zeltoServer:zeltoStreamConfigure: Can only create 64 streams\n"),
              std::string::npos);
    EXPECT_EQ(findAsynPortDriver(extra.c_str()), nullptr);
    expectContentPage(httpGet(serverPort(), "/"));
    writeIntParam(last.stream, "ZELTO_ALWAYS_ON", 1);
    last.source->publish(last.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 64));
    EXPECT_EQ(frameOf(snapshotJpeg(httpGet(serverPort(), "/" + last.name + ".index")), 320, 240),
              64);
}
