// Where written text goes: appended to a caller's string whose memory is used
// again, or straight into a dynamic buffer such as those a socket write sends
// from. Every road gives the same bytes.

#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/json_mapping.h"
#include "messages/response_messages.h"

using msgtest::toJson;

namespace {

// Builds a reply with a feedback record and cart jogging limits, so the written text covers nested
// objects, a six-number array and a float member. r.data is dereferenced right after append(fb).
ResponseJSON fullReply()
{
    ResponseJSON r;
    r.meta.status = 2;
    RobotFeedback fb;
    fb.init();
    // The joint values mix a negative, a value small enough to print in exponent form and a
    // nine-digit integer, so each number format appears in the text being compared.
    fb.jpos = {0.1, -1.5707, 2.25, 0, 1e-05, 123456789};
    fb.time_stamp = 16384.125;
    r.append(fb);
    r.data->cart_jogging_limits = CartJoggingLimits();
    r.data->cart_jogging_limits->proximity_scale = 0.45f;
    return r;
}

// Large enough to outgrow any first guess of its size many times over.
RecordedDataSet longRecording()
{
    // 3000 entries of six numbers each. expectBufferGetsTheText asserts that this text is longer
    // than 100000 bytes.
    RecordedDataSet set;
    for (int i = 0; i < 3000; ++i) {
        RecordedDataEntry e;
        e.desired_pos = {i * 0.001, -i * 1.5, 90, 0.333333, -0.25, i * 1e-7};
        e.desired_time = i * 0.01;
        set.addEntry(e);
    }
    return set;
}

template <class Buffer>
std::string contentOf(const Buffer& b)
{
    // Treats data() as one contiguous region of readable bytes, which is how both buffer types
    // used below expose it.
    const auto data = b.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

TEST(JsonOutput, WriteJsonAppendsTheSameTextAsStructToString)
{
    const ResponseJSON reply = fullReply();
    // The leading "#" and the second call show that writeJson appends after existing text rather
    // than replacing it. A default ResponseJSON also appends its own text.
    std::string text = "#";
    mapping::writeJson(reply, text);
    mapping::writeJson(ResponseJSON(), text);
    EXPECT_EQ(text, "#" + toJson(reply) + toJson(ResponseJSON()));
}

TEST(JsonOutput, StructToStringWritesIntoTheCallersMemory)
{
    DataAdapter adapter;
    std::string out;
    // Writing the long recording first grows out's capacity far past what the reply needs. The
    // loop then checks that each later write replaces the content while keeping the same
    // allocation, with an unchanged data pointer and capacity.
    adapter.structToString(longRecording(), out);
    const ResponseJSON reply = fullReply();
    const char* memory = out.data();
    const std::size_t capacity = out.capacity();
    for (int i = 0; i < 3; ++i) {
        adapter.structToString(reply, out);
        EXPECT_EQ(out, toJson(reply));
        EXPECT_EQ(out.data(), memory);
        EXPECT_EQ(out.capacity(), capacity);
    }
}

template <class Buffer>
void expectBufferGetsTheText()
{
    const RecordedDataSet recording = longRecording();
    const ResponseJSON reply = fullReply();
    const std::string recordingText = toJson(recording);
    const std::string replyText = toJson(reply);
    ASSERT_GT(recordingText.size(), 100000u);

    // Committing one '#' byte first shows that structToBuffer and writeJson append after existing
    // content. Writing the reply, then the recording of more than 100000 bytes, then the reply
    // again makes the buffer grow between writes.
    Buffer buffer;
    {
        auto area = buffer.prepare(1);
        *static_cast<char*>(area.data()) = '#';
        buffer.commit(1);
    }
    DataAdapter adapter;
    EXPECT_TRUE(adapter.structToBuffer(reply, buffer));
    EXPECT_TRUE(adapter.structToBuffer(recording, buffer));
    mapping::writeJson(reply, buffer);
    EXPECT_EQ(contentOf(buffer), "#" + replyText + recordingText + replyText);
}

TEST(JsonOutput, DynamicBuffersGetTheSameTextAppended)
{
    {
        // Both runs share one helper, so the trace labels any failure with its buffer type.
        SCOPED_TRACE("beast::flat_buffer");
        expectBufferGetsTheText<boost::beast::flat_buffer>();
    }
    {
        SCOPED_TRACE("asio::streambuf");
        expectBufferGetsTheText<boost::asio::streambuf>();
    }
}

}  // namespace
