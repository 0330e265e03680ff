// Submodule "meta": the metadata classes, each base bound before the classes derived from it; their
// statics once the facade and data point classes are bound.

#include "qevVimoPyB.h"

#include <functional>
#include <vector>

#include "qevVimoPyBindHelperMethods.h"

namespace zorv::vimo::pybind {
namespace {

// Filled and emptied during the module's initialisation, under the interpreter lock.
std::vector<std::function<void()>>& DeferredStatics() {
    // Created on the first call, so a binding function in another source file can add to it
    // without depending on the order in which static objects are initialised.
    static std::vector<std::function<void()>> statics;
    return statics;
}

}  // namespace

// The functions run later in the order in which they are added here, so one that relies on what
// another defines must be deferred after it.
void deferMetadataStatics(std::function<void()> define) { DeferredStatics().push_back(std::move(define)); }

// Empties the list as it finishes, so a second call defines nothing again.
void defineMetadataStatics() {
    // A deferred function must not defer another one: the push_back could move the vector's
    // storage under this loop. If one throws, the functions after it do not run and the list keeps
    // its entries.
    for (const auto& define : DeferredStatics()) define();
    // Destroys the stored functions, with any Python objects they captured, while the interpreter
    // lives; left in the static vector, they would be destroyed at process exit, when the
    // interpreter may be gone.
    DeferredStatics().clear();
}

void bindMetadataClasses(py::module_ m) {
    py::module_ meta = m.def_submodule("meta", "Meta Data Classes");
    bindMdVimo<bool>(meta, "MdVimoBOOLEAN", false);
    bindMdVimo<uint8_t>(meta, "MdVimoUINT8", false);
    bindMdVimo<int8_t>(meta, "MdVimoINT8", false);
    bindMdVimo<uint16_t>(meta, "MdVimoUINT16", false);
    bindMdVimo<int16_t>(meta, "MdVimoINT16", false);
    bindMdVimo<uint32_t>(meta, "MdVimoUINT32", false);
    bindMdVimo<int32_t>(meta, "MdVimoINT32", false);
    bindMdVimo<uint64_t>(meta, "MdVimoUINT64", false);
    bindMdVimo<int64_t>(meta, "MdVimoINT64", false);
    bindMdVimo<float>(meta, "MdVimoSINGLE", false);
    bindMdVimo<double>(meta, "MdVimoDOUBLE", false);
    bindMdVimo<std::string>(meta, "MdVimoSTRINGbase", false);

    bindMdVimoString<std::string>(meta, "MdVimoSTRING", false);

    // The base takes the whole vector as its value type and the derived class the element type
    // alone: std::vector<float> for MdVimoVectorSINGLEbase, float for MdVimoVectorSINGLE. A new
    // element type needs both lines, in this order.
    bindMdVimo<std::vector<std::string>>(meta, "MdVimoVectorSTRINGbase", false);
    bindMdVimoArray<std::string>(meta, "MdVimoVectorSTRING", false);
    bindMdVimo<std::vector<float>>(meta, "MdVimoVectorSINGLEbase", false);
    bindMdVimoArray<float>(meta, "MdVimoVectorSINGLE", false);
    bindMdVimo<std::vector<double>>(meta, "MdVimoVectorDOUBLEbase", false);
    bindMdVimoArray<double>(meta, "MdVimoVectorDOUBLE", false);
    bindMdVimo<std::vector<int16_t>>(meta, "MdVimoVectorINT16base", false);
    bindMdVimoArray<int16_t>(meta, "MdVimoVectorINT16", false);
    bindMdVimo<std::vector<int32_t>>(meta, "MdVimoVectorINT32base", false);
    bindMdVimoArray<int32_t>(meta, "MdVimoVectorINT32", false);
    bindMdVimo<std::vector<int64_t>>(meta, "MdVimoVectorINT64base", false);
    bindMdVimoArray<int64_t>(meta, "MdVimoVectorINT64", false);

    bindMdVimo<BinaryData>(meta, "MdVimoBINARYbase", false);
    bindMdVimoBinary<uint8_t>(meta, "MdVimoBINARY", false);

    // Matrices take the numeric element types of the vectors above; strings have no matrix class
    // here.
    bindMdVimoMatrix<float>(meta, "MdVimoMatrixSINGLE", false);
    bindMdVimoMatrix<double>(meta, "MdVimoMatrixDOUBLE", false);
    bindMdVimoMatrix<int16_t>(meta, "MdVimoMatrixINT16", false);
    bindMdVimoMatrix<int32_t>(meta, "MdVimoMatrixINT32", false);
    bindMdVimoMatrix<int64_t>(meta, "MdVimoMatrixINT64", false);

    bindMdVimoNumber<uint8_t>(meta, "MdVimoNumberUINT8", false);
    bindMdVimoNumber<int8_t>(meta, "MdVimoNumberINT8", false);
    bindMdVimoNumber<uint16_t>(meta, "MdVimoNumberUINT16", false);
    bindMdVimoNumber<int16_t>(meta, "MdVimoNumberINT16", false);
    bindMdVimoNumber<uint32_t>(meta, "MdVimoNumberUINT32", false);
    bindMdVimoNumber<int32_t>(meta, "MdVimoNumberINT32", false);
    bindMdVimoNumber<uint64_t>(meta, "MdVimoNumberUINT64", false);
    bindMdVimoNumber<int64_t>(meta, "MdVimoNumberINT64", false);
    bindMdVimoNumber<float>(meta, "MdVimoNumberSINGLE", false);
    bindMdVimoNumber<double>(meta, "MdVimoNumberDOUBLE", false);
}

}  // namespace zorv::vimo::pybind
