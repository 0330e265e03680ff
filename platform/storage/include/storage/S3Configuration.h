#pragma once
// Settings of one object-store client. The access key and the secret are credentials: the
// storage library never logs them and never puts them into an exception text.

#include <string>

namespace zorv::storage {

struct S3Configuration {
    std::string s3_location;  // region
    std::string s3_endpoint;  // base URL, e.g. http://127.0.0.1:4568
    std::string access_key;
    std::string secret_key;
    std::string bucket_name;
};

}  // namespace zorv::storage
