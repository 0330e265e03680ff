/*
 * Records where and when an exception was raised and turns that into text on request. The
 * constructor takes the stack, time, process, thread and host; the setters, which
 * CreateExceptionObject calls on the finished object, add the raise site. The data sits in two
 * shared records, m_details and the inherited m_attributes, and values present in both are written
 * to both so that they agree. Copies share these records, so a setter called on one copy changes
 * what the others report.
 */
#include "error/QevException.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <typeinfo>

#include "error/CreateExceptionObject.h"

namespace zorv::error {
namespace {

constexpr int kMaxFrames = 48;

// The name is looked up once, on first use, and kept for the life of the process. A failed lookup
// is kept too, as an empty name.
const std::string& HostName() {
    static const std::string name = [] {
        // The zeroed buffer and the size less one leave a terminating zero even when a long name
        // is cut off.
        char buffer[256] = {0};
        if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
        return std::string(buffer);
    }();
    return name;
}

std::string SymbolizeFrames(const std::vector<void*>& frames) {
    if (frames.empty()) return std::string();
    // backtrace_symbols returns one allocated block that holds both the pointers and the texts, so
    // a single free releases it all.
    char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
    if (!symbols) return std::string();
    std::ostringstream out;
    for (size_t i = 0; i < frames.size(); ++i) out << "#" << i << " " << symbols[i] << "\n";
    std::free(symbols);
    return out.str();
}

}  // namespace

namespace details {

std::string BaseFileName(const char* path) {
    if (!path) return std::string();
    std::string text(path);
    auto slash = text.find_last_of('/');
    // "src/a/File.cpp" gives "File.cpp"; a path without a slash is returned whole.
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string DemangleTypeName(const char* mangled) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned as it came. Otherwise the result is a malloc'd
    // buffer, copied and then freed below.
    if (status != 0 || !demangled) return mangled;
    std::string result(demangled);
    std::free(demangled);
    return result;
}

}  // namespace details

QevException::QevException(const std::string& message)
    : icd::QevSerializableException(message), m_details(std::make_shared<QevExceptionDetails>()) {
    void* frames[kMaxFrames];
    // At most kMaxFrames addresses are taken. With 5 found, entries 1 to 4 are kept; with one or
    // none the list stays empty and the trace is an empty text.
    int count = backtrace(frames, kMaxFrames);
    // Drop this constructor's own frame.
    if (count > 1) m_details->stack_frames.assign(frames + 1, frames + count);
    m_details->time_point = std::chrono::system_clock::now();
    m_details->process_id = getpid();
    m_details->thread_id = static_cast<uint64_t>(pthread_self());
    m_details->host_name = HostName();
    m_details->severity = "Exception";
    m_details->message = message;
    m_attributes->qevHostName = m_details->host_name;
    // Nanoseconds since the epoch, from the same time point that GetCreationDate formats, so both
    // describe one moment.
    m_attributes->qevCreationDate =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_details->time_point.time_since_epoch()).count();
}

QevException::~QevException() = default;

const char* QevException::what() const noexcept { return icd::QevSerializableException::what(); }

std::string QevException::getQevStackTrace() const { return GetStackTraceAsString(); }

void QevException::SetFileName(const std::string& file_name) {
    m_details->file_name = file_name;
    m_attributes->qevFileName = file_name;
}

void QevException::SetFunctionName(const std::string& function_name) {
    m_details->function_name = function_name;
    m_attributes->qevMethodName = function_name;
}

// The attribute record has no field for a line number, so only m_details gets it.
void QevException::SetLineNumber(unsigned int line_number) { m_details->line_number = line_number; }

void QevException::SetClassName(const std::string& class_name) {
    m_details->class_name = class_name;
    m_attributes->qevClassName = class_name;
    m_attributes->qevType = class_name;
}

void QevException::SetQevExceptionStack(const std::vector<std::string>& exception_stack) {
    m_attributes->qevExceptionStack = exception_stack;
}

void QevException::SetDetails(const std::string& details) {
    m_details->details = details;
    m_attributes->qevDetails = details;
}

// typeid on *this yields the most derived type only once the object is fully built; inside this
// class's constructor it would name QevException.
std::string QevException::GetTypeName() const { return details::DemangleTypeName(typeid(*this).name()); }

std::string QevException::GetStackTraceAsString() const { return SymbolizeFrames(m_details->stack_frames); }
std::string QevException::GetOriginalStackTraceAsString() const { return GetStackTraceAsString(); }

std::string QevException::GetFullStackTraceAsString() const {
    std::ostringstream out;
    for (const auto& entry : m_attributes->qevExceptionStack) out << entry << "\n";
    out << GetStackTraceAsString();
    return out.str();
}

std::chrono::system_clock::time_point QevException::GetTimePoint() const { return m_details->time_point; }

std::string QevException::GetCreationDate() const {
    auto since_epoch = m_details->time_point.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Taking off the whole seconds leaves the fraction, cut and not rounded: 12.0000456 s gives 45
    // microseconds, printed with leading zeros as ".000045Z".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // gmtime_r fills the local struct, where gmtime would use one shared by all threads.
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    char full[96];
    std::snprintf(full, sizeof(full), "%s.%06lldZ", text, static_cast<long long>(micros));
    return full;
}

pid_t QevException::GetProcessId() const { return m_details->process_id; }
uint64_t QevException::GetThreadId() const { return m_details->thread_id; }
std::string QevException::GetHostName() const { return m_details->host_name; }
unsigned int QevException::GetLineNumber() const { return m_details->line_number; }
std::string QevException::GetFunctionName() const { return m_details->function_name; }
std::string QevException::GetFileName() const { return m_details->file_name; }
std::string QevException::GetDetails() const { return m_details->details; }

std::string QevException::Dump() const {
    std::ostringstream out;
    out << GetTypeName() << ": " << what() << " [" << m_details->file_name << ":" << m_details->line_number << " "
        << m_details->function_name << ", pid " << m_details->process_id << ", host " << m_details->host_name << ", "
        << GetCreationDate() << "]";
    return out.str();
}

std::string QevException::DumpWithNested() const {
    std::ostringstream out;
    out << Dump();
    // After CreateExceptionObject the list holds just the exception's own type name, so the dump
    // is followed by one indented line.
    for (const auto& entry : m_attributes->qevExceptionStack) out << "\n  " << entry;
    return out.str();
}

}  // namespace zorv::error
