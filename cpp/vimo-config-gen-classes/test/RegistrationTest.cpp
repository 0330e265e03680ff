// Nothing here names a class of the metadata and configuration library: the program reaches it only
// through the configuration library's factories, so the library must be loaded all the same.
#include <gtest/gtest.h>

#include <string>

#include "config/QevDataPointMetadataBase.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevNodeContainer.h"
#include "config/QevNodeFactory.h"

namespace {

using namespace zorv::config;

TEST(Registration, MetadataClassesAreRegisteredWhenTheLibraryLoads) {
    for (const char* name :
         {"MdVimo", "MdVimoNumber", "MdVimoArray", "MdVimoMatrix", "MdVimoBoolean", "MdVimoBinary", "MdVimoString"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(QevDataPointMetadataFactory::isMetadataClassRegistered(name));
        EXPECT_EQ(QevDataPointMetadataFactory::getNewMetadataInstance("x", name, "DOUBLE")->getClassName(), name);
    }
}

TEST(Registration, NodeClassesAreRegisteredWhenTheLibraryLoads) {
    for (const char* name : {"QevVimoConfigClass", "QevVimoDataPointInfo", "QevVimoSchedulerConfig"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(QevNodeFactory::createNode(name)->getClassName(), name);
    }
}

}  // namespace
