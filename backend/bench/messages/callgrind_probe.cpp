// Instruction counts of single conversions, for callgrind rather than a clock:
//
//   valgrind --tool=callgrind --toggle-collect='probeWriteReply*' messages_probe
//
// (likewise probeParseFrame and probeConstruct); the total divided by
// kRounds is the count for one call.
//   probeWriteReply  one reply with full feedback and Cartesian jogging limits
//   probeParseFrame  one controller frame with full feedback, into a cleared
//                    struct as the robot link reads it
//   probeConstruct   one default construction each of six message structs

#include <cstdio>
#include <string>
#include <vector>

#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

namespace {

constexpr int kRounds = 1000;

ResponseJSON makeReply()
{
    ResponseJSON r;
    r.meta.status = 2;
    RobotFeedback fb;
    std::vector<double>* vs[] = {&fb.jpos,    &fb.jvel,   &fb.jacc,      &fb.jtor,     &fb.jerr,
                                 &fb.jstatus, &fb.ee_pos, &fb.force_val, &fb.force_dir};
    int i = 0;
    for (std::vector<double>* v : vs)
        for (int k = 0; k < 6; ++k, ++i)
            v->push_back((i % 7 - 3) * 0.123457 + i * 1.5);
    fb.time_stamp = 16384.125;
    r.append(fb);
    CartJoggingLimits l;
    l.plane_id = 2;
    l.proximity_scale = 0.45f;
    l.inner_radius = 0.2f;
    l.outer_radius = 0.85f;
    r.data->cart_jogging_limits = l;
    return r;
}

}  // namespace

__attribute__((noinline)) void probeWriteReply(const ResponseJSON& reply, std::string& out)
{
    DataAdapter().structToString(reply, out);
}

__attribute__((noinline)) void probeParseFrame(const std::string& text, SocketRx& rx)
{
    rx.clear();
    DataAdapter().stringToStruct(text, rx);
}

__attribute__((noinline)) std::size_t probeConstruct()
{
    ResponseJSON reply;
    RobotFeedback feedback;
    SocketRx rx;
    RequestJSON request;
    ResponsePayload payload;
    CartJoggingLimits limits;
    return static_cast<std::size_t>(reply.meta.status + rx.interrupt.state + request.meta.action +
                                    limits.plane_id) +
           feedback.jpos.size() + (payload.feedback ? 1 : 0);
}

int main()
{
    const ResponseJSON reply = makeReply();
    SocketRx frame;
    frame.interrupt.state = 2;
    frame.event_status = EventStatus();
    frame.feedback = *reply.data->feedback;
    std::string frameText;
    DataAdapter().structToString(frame, frameText);

    std::string out;
    SocketRx rx;
    std::size_t check = 0;
    for (int i = 0; i < kRounds; ++i) {
        probeWriteReply(reply, out);
        probeParseFrame(frameText, rx);
        check += out.size() + rx.feedback->jpos.size() + probeConstruct();
    }
    std::printf("reply %zu bytes, frame %zu bytes (%zu)\n", out.size(), frameText.size(), check);
    return 0;
}
