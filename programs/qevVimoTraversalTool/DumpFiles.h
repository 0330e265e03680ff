#pragma once
// The traversal tool's files: a dump written beside its destination and put in its place only when
// complete, so a failed dump leaves the previous one as it was; and a file read line by line.
//
// Every failure raises std::ios_base::failure whose text names the file and the system's reason
// ("cannot open F for reading: No such file or directory"). One thread uses an object at a time.

#include <string>

namespace zorv::vimo::app {

class ReplacingFile {
public:
    // Creates the new file in the destination's folder at once, so a destination that cannot be
    // written is found now. A destination that is a symbolic link is replaced where it points.
    explicit ReplacingFile(const std::string& destination);
    // Removes the new file unless it was committed. Until then it is also the file an interrupt
    // removes (InterruptRemoval.h): one ended by SIGINT, SIGTERM or SIGHUP leaves nothing behind.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void Write(const std::string& text);

    // Writes out what is buffered, syncs and renames the new file over the destination (which keeps
    // its permissions); afterwards nothing more may be written.
    void Commit();

private:
    void Flush();
    [[noreturn]] void Fail(const std::string& what) const;

    std::string m_destination;  // as given, for messages
    std::string m_target;       // the file replaced
    std::string m_temporary;
    int m_fd = -1;
    std::string m_buffer;
};

class LineReader {
public:
    explicit LineReader(const std::string& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed; false at the end of the file. A last line without a
    // line feed is still a line.
    bool Next(std::string& line);

private:
    bool Fill();

    std::string m_path;
    int m_fd = -1;
    std::string m_buffer;
    size_t m_start = 0;     // where the next line begins in m_buffer
    size_t m_searched = 0;  // m_buffer holds no line feed from m_start up to here
    bool m_at_end = false;
};

}  // namespace zorv::vimo::app
