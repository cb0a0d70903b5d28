// The operations on the open file: open, close, read, write, seek, resize;
// and those on the volume: stat, remount.
#include <algorithm>

#include "test_support/fat_model_state.h"

namespace fat_model {

namespace {

// A read or write on a closed handle, or of 0 bytes.
bool refused_transfer(state& s, const op& o, int32_t got)
{
    // Zero bytes on an open file must give -1 as well, so a return of 0 counts as a failure here.
    if (got != -1)
        return s.fail(to_text(o) + ": gave " + std::to_string(got) + ", expected -1");
    ++tallies()["read or write on a closed handle, or of 0 bytes, refused"];
    return true;
}

}  // namespace

bool run_open(state& s, const op& o)
{
    raw_volume raw;
    // Closing comes first, so a path that is missing or names a directory leaves no file open;
    // s.fh is replaced only when an open succeeds.
    s.close_file();
    std::optional<lookup_result> want = look_up(s, raw, o, o.path);
    if (!want)
        return false;
    if (!want->found)
        return true;
    fat_file_handle* fh = fat_file_open(s.vol, &want->dirent);
    bool is_file = !want->directory();
    if (bool(fh) != is_file)
        return s.fail(to_text(o) + ": fat_file_open " + (fh ? "opened" : "refused") +
                      (is_file ? " a file" : " a directory"));
    if (fh) {
        s.fh = fh;
        s.m.open_file = want->n;
        s.m.position = 0;
    }
    return true;
}

bool run_read(state& s, const op& o)
{
    model& m = s.m;
    // At least one byte, so that a read of 0 bytes still passes a usable pointer.
    std::vector<uint8_t> buf(std::max<uint32_t>(o.a, 1));
    int32_t got = fat_file_read(s.fh, buf.data(), o.a);
    if (!m.open_file || o.a == 0)
        return refused_transfer(s, o, got);
    const file_bytes& f = m.open_file->bytes;
    // With 1000 bytes in the file, a read of 200 at 900 must give 100. At or past the end it must
    // give 0; testing that first keeps the unsigned subtraction from wrapping.
    uint64_t want = m.position >= f.size ? 0 : std::min<uint64_t>(o.a, f.size - m.position);
    if (got < 0 || uint64_t(got) != want)
        return s.fail(to_text(o) + ": gave " + std::to_string(got) + " at " +
                      std::to_string(m.position) + ", expected " + std::to_string(want));
    int64_t bad = f.mismatch(m.position, buf.data(), want);
    if (bad >= 0)
        return s.fail(to_text(o) + ": byte " + std::to_string(bad) + " of " + m.open_file->path() +
                      " differs from what was written");
    m.position += want;
    return true;
}

bool run_write(state& s, const op& o)
{
    model& m = s.m;
    std::vector<uint8_t> data = pattern(o.b, o.a);
    int32_t got = fat_file_write(s.fh, data.data(), o.a);
    if (!m.open_file || o.a == 0)
        return refused_transfer(s, o, got);
    if (got < 0 || uint32_t(got) > o.a)
        return s.fail(to_text(o) + ": gave " + std::to_string(got));
    if (uint32_t(got) < o.a) {
        // Built after the write, since the write itself uses up clusters: a short count passes
        // only if not even one free cluster is left at or above alloc_cursor.
        raw_volume after;
        if (after.free_run(alloc_cursor, 1))
            return s.fail(to_text(o) + ": wrote " + std::to_string(got) + " of " +
                          std::to_string(o.a) + " bytes while clusters are free at or above " +
                          std::to_string(alloc_cursor));
        ++tallies()["write cut short by a full volume"];
    }
    m.open_file->bytes.write(m.position, data.data(), uint32_t(got));
    m.position += uint32_t(got);
    return true;
}

bool run_seek_resize(state& s, const op& o)
{
    raw_volume raw;
    const uint32_t cb = raw.g.cluster_bytes;
    model& m = s.m;
    bool is_seek = o.kind == op_kind::seek;
    // For a seek, o.a is the origin and o.b the offset, which the library overwrites with the new
    // position; for a resize, o.a is the new size.
    uint32_t offset = o.b;
    int got = is_seek ? fat_file_seek(s.fh, &offset, o.a) : fat_file_resize(s.fh, o.a);
    if (!m.open_file || (is_seek && o.a > 2))
        return got == 0
                   ? (++tallies()["seek, resize on a closed handle or bad origin refused"], true)
                   : s.fail(to_text(o) + ": gave " + std::to_string(got) + ", expected 0");
    file_bytes& f = m.open_file->bytes;
    uint64_t target;
    if (is_seek) {
        uint64_t base = o.a == 0 ? 0 : o.a == 1 ? m.position : f.size;
        // The sum wraps at 32 bits, which lets a seek go backwards: from position 100, an offset
        // of 0xFFFFFFF6 leads to 90.
        target = (base + o.b) & 0xFFFFFFFFu;
    } else {
        target = o.a;
    }
    uint64_t have = clusters_for(f.size, cb), need = clusters_for(target, cb);
    // Room matters only when the target takes more clusters than the size does now: at 512 bytes a
    // cluster, 1000 to 1024 needs none, 1000 to 1500 needs one. The earlier tests keep need - have
    // from wrapping.
    bool room = target <= f.size || need <= have ||
                raw.free_run(alloc_cursor, static_cast<uint32_t>(need - have));
    // A refusal passes only without room. A success passes even then, as a long chain may already
    // hold clusters that f.size does not account for.
    if (got == 0 && !room)
        return refused_for_room(o);
    if (got != 1)
        return s.fail(to_text(o) + ": gave " + std::to_string(got) + " (size " +
                      std::to_string(f.size) + ", to " + std::to_string(target) + ")" +
                      (room ? ", there is room" : ""));
    if (is_seek) {
        if (offset != target)
            return s.fail(to_text(o) + ": position " + std::to_string(offset) + ", expected " +
                          std::to_string(target));
        // A seek past the end must grow the file; one inside it leaves the size alone.
        if (target > f.size)
            f.resize(target);
        m.position = target;
    } else {
        f.resize(target);
        m.position = std::min<uint64_t>(m.position, target);
        m.open_file->long_chain = false;  // a resize cuts the chain to the size
    }
    return true;
}

bool run_stat(state& s, const op& /*o*/)
{
    raw_volume raw;
    const uint32_t cb = raw.g.cluster_bytes;
    uint64_t size = fat_volume_size(s.vol);
    // Widened before the multiplication, so volumes of 4 GiB and more do not wrap.
    uint64_t want = uint64_t(raw.g.clusters) * cb;
    if (size != want)
        return s.fail("stat: fat_volume_size " + std::to_string(size) + ", expected " +
                      std::to_string(want));
    return true;  // free space is checked after every operation
}

bool run_remount(state& s, const op& /*o*/)
{
    // The file is closed while its volume is still mounted; the unmount below ends that volume's
    // life.
    s.close_file();
    fat_unmount(s.vol);
    s.vol = fat_mount(&s.part);
    if (!s.vol)
        return s.fail("remount: mount refused");
    return true;
}

}  // namespace fat_model
