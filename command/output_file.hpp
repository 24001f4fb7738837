// An output file of the command (the page, the JSON document, and any
// later one), written whole or not at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::command {

// A temporary file in the target's directory is made when it is opened,
// before the run, so that a directory that cannot take the output stops the
// run before anything is written; the output replaces the target by a
// rename once it is whole and on disk.  A reader of the target sees the old
// file or the new one, never a part, and a power cut after the rename
// leaves the new one whole.  A target that is no regular file (a device,
// a FIFO) is written in place, as a stream.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { abandon(); }

    // False with errno set when the output could not be written there.
    bool open(const std::string& path);
    // Writes `text` (or the pieces, one after another) and puts it in
    // place; false with `err` set on failure (the temporary file is removed
    // again, the target left as it was).
    bool commit(std::string_view text, int& err);
    bool commit(const std::vector<std::string>& pieces, int& err);
    // The run ends without this output: the temporary file goes.
    void abandon() noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    bool finish(bool written, int& err);
    std::string path_, temp_;
    int fd_ = -1;
    bool stream_ = false;  // a device or a FIFO, written in place
};

}  // namespace quarnel::command
