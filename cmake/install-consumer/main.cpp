// Uses both installed libraries without a server: URI rules of the client library, and a metadata
// class made by name through the factory the metadata library registers with when it loads.
#include <iostream>

#include "config/QevDataPointMetadataFactory.h"
#include "qevVimoFactory.h"
#include "qevVimoUtil.h"

int main() {
    const auto uri = zorv::vimo::QevVimoUtil::MakeVimoUri(zorv::kesh::Uri("qev.vimo:///Consumer/DP1"));
    auto metadata = zorv::config::QevDataPointMetadataFactory::getNewMetadataInstance("m", "MdVimoNumber", "DOUBLE");
    if (!metadata) return 1;
    std::cout << uri.string() << " " << metadata->getClassName() << std::endl;
    return 0;
}
