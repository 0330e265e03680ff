#pragma once
// One typed configuration entry (a value plus the metadata that validates it), seen without its
// value type. QevDataPoint<T> is the typed entry.
//
// Ownership and threading: held by std::shared_ptr by the node that contains it; no locks.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "config/ConfigExport.h"

namespace zorv::config {

class QevDataPointMetadataBase;

class QEV_CONFIG_VISIBLE QevDataPointBase {
public:
    QevDataPointBase() = default;
    explicit QevDataPointBase(std::shared_ptr<QevDataPointMetadataBase> metadata) : metadata_(std::move(metadata)) {}

    // Tree with one child "value" (ValueCodec tree form). A string longer than max_length bytes
    // raises StringRepresentationTooLong.
    virtual boost::property_tree::ptree toPtree(std::size_t max_length) const = 0;
    // Reads child "value" (missing: boost's ptree_bad_path); vectors are appended to. The result is
    // validated when the metadata is an MdBase of the value type; the value is kept only if it passes.
    virtual void fromPtree(const boost::property_tree::ptree& tree) = 0;
    // ValueCodec binary form.
    virtual std::string toBinary() const = 0;
    // Reads the binary form (wrong length: QevConfigException), validates like fromPtree.
    virtual void fromBinary(const std::string& binary_value) = 0;
    virtual ~QevDataPointBase();

    // False when the value was last read by fromPtree from a tree that did not convert to the value
    // type (a text that is no number, a text where a list belongs): the entry then holds what did
    // convert, zero or no elements for the rest. Readers that must not go on with such a value ask.
    bool readExactly() const { return read_exactly_; }

    const std::shared_ptr<QevDataPointMetadataBase>& getMetadata() const { return metadata_; }
    void setMetadata(std::shared_ptr<QevDataPointMetadataBase> metadata) { metadata_ = std::move(metadata); }

    // A new entry of the value type that `metadata` describes, carrying it. A null metadata raises
    // QevConfigException: every entry names its metadata, or it could not be rebuilt from a tree.
    static std::shared_ptr<QevDataPointBase> createFor(const std::shared_ptr<QevDataPointMetadataBase>& metadata);

protected:
    std::shared_ptr<QevDataPointMetadataBase> metadata_;
    bool read_exactly_ = true;
};

}  // namespace zorv::config
