// structToString when writing fails: in practice only an exhausted memory gets
// there, so the test makes one allocation fail on purpose.

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "json_test_util.h"
#include "messages/data_adapter.h"
#include "messages/response_messages.h"

namespace {
// Number of allocations on this thread still allowed before one fails;
// negative means never fail.
thread_local long allocationsBeforeFailure = -1;
}  // namespace

void* operator new(std::size_t size)
{
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;  // fail once only
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

TEST(JsonWriteFailure, DefaultStructIsWrittenAndReported)
{
    ResponseJSON reply;
    reply.meta.status = 5;
    RobotFeedback fb;
    fb.init();
    reply.append(fb);

    const std::string fullText = msgtest::toJson(reply);
    std::string out;  // short-string capacity only: writing soon has to allocate
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    allocationsBeforeFailure = 0;
    const bool result = DataAdapter().structToString(reply, out);
    allocationsBeforeFailure = -1;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();

    const std::string defaultText = msgtest::toJson(ResponseJSON());
    EXPECT_TRUE(result);
    // What was written before the failure may stay in front of the default
    // struct's text; the caller only relies on receiving a text.
    ASSERT_GE(out.size(), defaultText.size());
    const std::string before = out.substr(0, out.size() - defaultText.size());
    EXPECT_EQ(out.substr(before.size()), defaultText);
    EXPECT_LT(before.size(), fullText.size());
    EXPECT_EQ(fullText.compare(0, before.size(), before), 0) << before;
    EXPECT_EQ(err, std::string(std::bad_alloc().what()) + "\n");
    EXPECT_EQ(console, "modified string : " + out + "\n");
    EXPECT_EQ(reply.meta.status, 5);  // the input is untouched
}

TEST(JsonWriteFailure, IntoADynamicBufferTheDefaultStructIsAppendedAndReported)
{
    ResponseJSON reply;
    reply.meta.status = 5;
    RobotFeedback fb;
    fb.init();
    reply.append(fb);

    boost::beast::flat_buffer buffer;  // no memory yet: writing has to allocate first
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    allocationsBeforeFailure = 0;
    const bool result = DataAdapter().structToBuffer(reply, buffer);
    allocationsBeforeFailure = -1;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();

    const auto data = buffer.data();
    const std::string text(static_cast<const char*>(data.data()), data.size());
    EXPECT_TRUE(result);
    EXPECT_EQ(text, msgtest::toJson(ResponseJSON()));
    EXPECT_EQ(err, std::string(std::bad_alloc().what()) + "\n");
    EXPECT_EQ(console, "modified string : " + text + "\n");
}

}  // namespace
