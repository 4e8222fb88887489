#pragma once

#include <cstdint>

// The network thread's side of waiting for the controller to take in one write (the stop at a
// connection's end): where the first frame carrying it ends in the stream, and from which frame
// on the controller's frames answer it. A frame answers it only when the controller sent it
// after it had taken the write in (TCP acknowledged its last byte): a controller that sends on
// its own pace may send many frames before, and old ones may still wait in the socket.
//
// Wrapper gives takenIn(), arrived() (where the data that has arrived ends) and frameStart()
// (where the last frame read began), all as offsets in the connection's streams.
class AnswerWatch {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // Forgets the writes sent on an earlier connection.
    void reset() { firstCopiedWrite_ = 0; }

    // At a step's start: takes over the write now waited for (0: none). Returns where its first
    // frame ends when one was sent already (for a later write: where that one's ends, which is
    // further on), else 0.
    std::uint64_t pickUp(std::uint64_t write)
    {
        if (write == write_) {
            return kNone;
        }
        write_ = write;
        answerFrom_ = kNone;
        return write_ != 0 && firstCopiedWrite_ >= write_ ? firstCopyEnd_ : 0;
    }
    std::uint64_t write() const { return write_; }

    // Before a read, given where the watched write's first frame ends (0: not sent yet): where
    // the data that has arrived ends, so that a frame that begins after it is known to be new;
    // kNone when no mark is needed.
    template <class Wrapper>
    std::uint64_t markBeforeRead(const Wrapper& wrapper, std::uint64_t end) const
    {
        return write_ != 0 && answerFrom_ == kNone && end != 0 ? wrapper.arrived() : kNone;
    }

    // After a read: the write that the frame just read answers, the watched one or 0.
    template <class Wrapper>
    std::uint64_t answerOf(const Wrapper& wrapper, std::uint64_t mark, std::uint64_t end)
    {
        if (write_ == 0) {
            return 0;
        }
        const std::uint64_t start = wrapper.frameStart();
        if (answerFrom_ == kNone && end != 0 && mark != kNone && wrapper.takenIn() >= end) {
            // Taken in by now. A frame that arrived after the read began counts; one that
            // already waited in the socket may be older than the write, so only what comes
            // after the data now waiting does.
            answerFrom_ = start >= mark ? start : wrapper.arrived();
        }
        return answerFrom_ != kNone && start >= answerFrom_ ? write_ : 0;
    }

    // After a send of write `write` whose frame ended at `end`: that end when it is the first
    // frame of the watched write or a later one, else 0.
    std::uint64_t noteSent(std::uint64_t write, std::uint64_t end)
    {
        if (write == firstCopiedWrite_) {
            return 0;
        }
        firstCopiedWrite_ = write;
        firstCopyEnd_ = end;
        return write_ != 0 && write >= write_ ? end : 0;
    }

private:
    std::uint64_t write_ = 0;             // the write waited for, 0: none
    std::uint64_t answerFrom_ = kNone;    // stream offset from which frames answer it
    std::uint64_t firstCopiedWrite_ = 0;  // the last write sent
    std::uint64_t firstCopyEnd_ = 0;      // where its first frame ended
};
