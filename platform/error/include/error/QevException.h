#pragma once
// Exception of the error library: a message plus the details of where and when it was raised.
// The details live in a reference-counted record shared by all copies. The stack is captured as
// raw return addresses when the exception is built; it is turned into text only when asked for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "error/QevSerializableException.h"

namespace zorv::error {

struct QevExceptionDetails {
    std::vector<void*> stack_frames;
    std::chrono::system_clock::time_point time_point;
    pid_t process_id = 0;
    uint64_t thread_id = 0;
    std::string host_name;
    unsigned int line_number = 0;
    std::string function_name;
    std::string file_name;
    std::string class_name;
    std::string details;
    std::string severity;
    std::string message;
};

class QevException : public icd::QevSerializableException {
public:
    explicit QevException(const std::string& message);
    ~QevException() override;

    const char* what() const noexcept override;
    std::string getQevStackTrace() const override;

    // Filled by the creation helper at the raise site.
    void SetFileName(const std::string& file_name);
    void SetFunctionName(const std::string& function_name);
    void SetLineNumber(unsigned int line_number);
    void SetClassName(const std::string& class_name);
    void SetQevExceptionStack(const std::vector<std::string>& exception_stack);
    void SetDetails(const std::string& details);

    // Demangled name of the dynamic type, namespaces included.
    std::string GetTypeName() const;

    std::string GetStackTraceAsString() const;
    std::string GetOriginalStackTraceAsString() const;
    std::string GetFullStackTraceAsString() const;
    std::chrono::system_clock::time_point GetTimePoint() const;
    std::string GetCreationDate() const;  // UTC, ISO 8601 with microseconds
    pid_t GetProcessId() const;
    uint64_t GetThreadId() const;
    std::string GetHostName() const;
    unsigned int GetLineNumber() const;
    std::string GetFunctionName() const;
    std::string GetFileName() const;
    std::string GetDetails() const;
    std::string Dump() const;
    std::string DumpWithNested() const;

protected:
    std::shared_ptr<QevExceptionDetails> m_details;
};

}  // namespace zorv::error
