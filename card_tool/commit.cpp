#include "card_tool/commit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "card_tool/commit_order.h"
#include "card_tool/utilities.h"

namespace {

// The commit's order is worked out with standard containers: memory that
// runs out there sounds the alarm too.
template <class F>
auto or_alarm(F&& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        play_alarm_forever();
    }
}

// False when the bytes did not reach the card whole.
bool write_card(int fd, int64_t offset, int32_t length, const uint8_t* bytes)
{
    const long long at = offset;
    ssize_t n = pwrite(fd, bytes, static_cast<size_t>(length), offset);
    if (n < 0)
        std::fprintf(stderr, "Writing %d bytes at %lld failed: %s\n", length, at,
                     std::strerror(errno));
    else if (n != length)
        std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %lld.\n", static_cast<int>(n),
                     length, at);
    return n == length;
}

// fdatasync: the phase just written is on the card before the next starts
// (R1, R8).
bool flush_card(int fd)
{
    if (fdatasync(fd) == 0)
        return true;
    std::fprintf(stderr, "Flushing the card failed: %s\n", std::strerror(errno));
    return false;
}

// The one merge of the commit (R8): the records of one phase that overlap
// or follow each other on the card make one extent, written once with its
// final bytes (the records laid over each other in the order given, which
// keeps the queue order of every two that overlap), a buffer
// (commit_call_bytes long) at a time, by offset. So no byte is written
// twice between two flushes (R1).
template <class Write>
void write_extents(const std::vector<const pending_write*>& records, write_phase phase,
                   uint8_t* buffer, Write&& write)
{
    std::vector<size_t> by_offset(records.size());
    for (size_t k = 0; k < by_offset.size(); ++k)
        by_offset[k] = k;
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [&](size_t x, size_t y) { return records[x]->offset < records[y]->offset; });
    std::vector<size_t> members;
    for (size_t i = 0; i < by_offset.size();) {
        const int64_t start = records[by_offset[i]]->offset;
        int64_t end = start;
        size_t j = i;
        for (; j < by_offset.size() && records[by_offset[j]]->offset <= end; ++j) {
            const pending_write* p = records[by_offset[j]];
            end = std::max(end, p->offset + p->length);
        }
        members.assign(by_offset.begin() + static_cast<ptrdiff_t>(i),
                       by_offset.begin() + static_cast<ptrdiff_t>(j));
        std::sort(members.begin(), members.end());
        for (int64_t at = start; at < end; at += COMMIT_CALL_BYTES) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(COMMIT_CALL_BYTES, end - at));
            for (size_t m : members)
                pending_lay_over(records[m], at, n, buffer);
            write(at, n, buffer, phase);
        }
        i = j;
    }
}

// Writes each phase's extents, then calls flush(phase); a false result of
// flush ends the walk. The steps end with a flush (commit_order.h).
template <class Write, class Flush>
void walk_commit(const std::vector<commit_step>& steps, uint8_t* buffer, Write&& write,
                 Flush&& flush)
{
    or_alarm([&] {
        std::vector<const pending_write*> records;
        for (const commit_step& step : steps) {
            if (step.record) {
                records.push_back(step.record);
                continue;
            }
            write_extents(records, step.phase, buffer, write);
            records.clear();
            if (!flush(step.phase))
                return;
        }
    });
}

}  // namespace

std::vector<commit_step> blockdev_commit_steps(const queued_writes& queue)
{
    return or_alarm([&] {
        std::vector<const pending_write*> records;
        std::vector<queued_range> ranges;
        for (const pending_write* p = queue.head; p; p = p->next) {
            ranges.push_back({p->offset, p->length, queue.phases[records.size()]});
            records.push_back(p);
        }
        std::vector<commit_step> steps;
        write_phase phase = write_phase::allocate;
        for (size_t i : commit_order(ranges, queue.barriers)) {
            if (i != COMMIT_FLUSH)
                phase = ranges[i].phase;
            steps.push_back({i == COMMIT_FLUSH ? nullptr : records[i], phase});
        }
        return steps;
    });
}

std::vector<commit_call> blockdev_commit_calls(const queued_writes& queue)
{
    const std::vector<commit_step> steps = blockdev_commit_steps(queue);
    std::vector<uint8_t> buffer(COMMIT_CALL_BYTES);
    std::vector<commit_call> calls;
    walk_commit(
        steps, buffer.data(),
        [&](int64_t offset, int32_t length, const uint8_t* bytes, write_phase phase) {
            calls.push_back({false, phase, offset, length, {bytes, bytes + length}});
        },
        [&](write_phase phase) {
            calls.push_back({true, phase, 0, 0, {}});
            return true;
        });
    return calls;
}

// A phase with a failed write or flush is still written to its end, but
// nothing after it (R10): the card keeps the phases completed before it and
// a part of it.
void commit_queue(int fd, const queued_writes& queue)
{
    const std::vector<commit_step> steps = blockdev_commit_steps(queue);
    auto* buffer = static_cast<uint8_t*>(alloc_or_alarm(COMMIT_CALL_BYTES));
    bool failed = false;
    walk_commit(
        steps, buffer,
        [&](int64_t offset, int32_t length, const uint8_t* bytes, write_phase) {
            failed = !write_card(fd, offset, length, bytes) || failed;
        },
        [&](write_phase phase) {
            failed = !flush_card(fd) || failed;
            if (failed)
                std::fprintf(stderr,
                             "Commit stopped after the %s phase failed: nothing later was "
                             "written.\n",
                             write_phase_name(phase));
            return !failed;
        });
    std::free(buffer);
}

const char* write_phase_name(write_phase phase)
{
    constexpr const char* names[WRITE_PHASE_COUNT] = {"allocate", "reference", "release",
                                                      "summary"};
    return names[static_cast<size_t>(phase)];
}
