/*
 * Converts a metadata object to a property tree and back. The scalar fields become text children,
 * and the additional data goes through its own node container's conversion under "attributes", so
 * metadata and containers nest in one another. Reading is lenient about absent children, but
 * number text that does not parse raises a tree error.
 */
#include "config/QevDataPointMetadataBase.h"

#include "config/QevNodeContainer.h"
#include "config/ValueCodec.h"

namespace zorv::config {
namespace {

using boost::property_tree::ptree;

// Appends the child under the literal key; ptree's put would split a dotted key into a path.
void addText(ptree& tree, const std::string& key, const std::string& text) {
    tree.push_back(ptree::value_type(key, ptree(text)));
}

template <class T>
T readNumber(const ptree& node) {
    auto value = codec::parseScalar<T>(node.data());
    // Raised as a tree error so that the translation in Serialization.cpp turns it into a
    // configuration error.
    if (!value) throw boost::property_tree::ptree_bad_data("conversion of data to a number failed", node.data());
    return *value;
}

}  // namespace

QevDataPointMetadataBase::QevDataPointMetadataBase() : additional_data_(std::make_shared<QevNodeContainer>()) {}

QevDataPointMetadataBase::~QevDataPointMetadataBase() = default;

std::string QevDataPointMetadataBase::getClassName() const { return "QevDataPointMetadataBase"; }

ptree QevDataPointMetadataBase::get_property_tree() const {
    ptree tree;
    addText(tree, "instanceName", instance_name_);
    addText(tree, "instanceVersion", codec::formatScalar(instance_version_));
    addText(tree, "className", getClassName());
    addText(tree, "typeName", getAllocatorTypeName());
    addText(tree, "maxSize", codec::formatScalar(max_size_));
    addText(tree, "units", units_);
    tree.push_back(ptree::value_type("attributes", additional_data_->get_property_tree()));
    return tree;
}

void QevDataPointMetadataBase::from_ptree(const ptree& tree) {
    if (auto node = tree.get_child_optional("instanceName")) instance_name_ = node->data();
    if (auto node = tree.get_child_optional("instanceVersion")) instance_version_ = readNumber<int32_t>(*node);
    if (auto node = tree.get_child_optional("maxSize")) max_size_ = readNumber<std::size_t>(*node);
    if (auto node = tree.get_child_optional("units")) units_ = node->data();
    // An absent "checked" resets the flag to false, unlike the other fields, which keep their
    // present value.
    auto checked = tree.get_child_optional("checked");
    checked_ = checked ? readNumber<bool>(*checked) : false;
    if (auto node = tree.get_child_optional("attributes")) additional_data_->from_ptree(*node);
}

}  // namespace zorv::config
