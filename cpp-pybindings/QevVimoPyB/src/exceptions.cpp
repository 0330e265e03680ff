// Python classes of the library's exceptions and the one translator that raises them.
//
// The translator matches in a fixed order: each class by its own handler, the quality-with-value
// exceptions before their base, and every other library exception (the time-out among them) as
// QevVimoException. Exceptions of no handler go on to pybind11's next translator.

#include "qevVimoPyB.h"

#include "qevExceptionPyProxy.h"
#include "qevVimoExceptions.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo::pybind {
namespace {

// Adds the value carried by the last translated exception.
template <class T>
class QevVimoDpQualityWithValuePyProxy : public QevBaseExceptionPyProxy<QevVimoDpQualityWithValueException<T>> {
public:
    // The base constructor receives scope, name and Python base class first, so the proxy is set
    // up before the body attaches a method to it.
    QevVimoDpQualityWithValuePyProxy(py::handle scope, const char* name, PyObject* base)
        : QevBaseExceptionPyProxy<QevVimoDpQualityWithValueException<T>>(scope, name, base) {
        AttachGetValueMethod();
    }

    // Runs in the translator while the C++ exception is still alive. The value is kept per class,
    // not per Python exception: a second exception with the same T replaces what get_value
    // returns, even for code that still holds the first one.
    void operator()(const QevVimoDpQualityWithValueException<T>& e) {
        // The qualified name is needed because this operator hides the one of the base; an
        // unqualified call would recurse.
        QevBaseExceptionPyProxy<QevVimoDpQualityWithValueException<T>>::operator()(e);
        // Holding the shared pointer keeps the value available to Python after the C++ exception
        // object is gone.
        value = e.GetValue();
    }

private:
    // Adds get_value through the proxy's Attach, so that the Python side reads the member which
    // operator() fills.
    void AttachGetValueMethod() {
        // The lambda captures this, so the proxy must stay at its address for as long as Python
        // can call get_value; the static objects in bindExceptions meet that. The prefix this-> is
        // required since Attach comes from a base that depends on T.
        this->Attach(
            "get_value",
            [this]() -> PyValue<T> {
                // Nothing translated into this class yet: there is no value to give.
                if (!value) throw py::value_error("No exception of this class has been translated yet");
                // Reached only with a non-null pointer, so the dereference is valid; PyValue wraps
                // the value for its way to Python.
                return PyValue<T>(*value);
            },
            "\nData point value carried by the exception.\n\nBinds:\n    std::shared_ptr<T> GetValue() const\n\n"
            "Returns:\n    the data point value of the last exception of this class\n");
    }

    // Null until the first exception with this T is translated, and replaced by each later one.
    std::shared_ptr<T> value;
};

}  // namespace

// Creates the Python classes from the base downwards, then registers the translator that uses
// them. The proxies are static because the translator runs long after this function has returned;
// being static, they are built on the first call only, with the module of that call.
void bindExceptions(py::module_ m) {
    // The root class lives in another Python module. If the import fails, pybind11 throws here,
    // before any class or translator of this function exists.
    py::object error_module = py::module_::import("QevErrorPyB");
    py::object base_exception = error_module.attr("QevBaseException");

    // Has to come first: its Python class is the base handed to the proxies that follow.
    static QevBaseExceptionPyProxy<QevVimoException> qevVimoException(m, "QevVimoException", base_exception.ptr());
    // With this common base, a Python "except QevVimoException" also catches the specific classes
    // below.
    PyObject* vimo = qevVimoException.ptr();
    static QevBaseExceptionPyProxy<QevVimoDpExistsException> qevVimoDpExistsException(m, "QevVimoDpExistsException", vimo);
    static QevBaseExceptionPyProxy<QevVimoDpQualityException> qevVimoDpQualityException(m, "QevVimoDpQualityException",
                                                                                          vimo);
    static QevBaseExceptionPyProxy<QevVimoDpUndefinedException> qevVimoDpUndefinedException(
        m, "QevVimoDpUndefinedException", vimo);
    static QevBaseExceptionPyProxy<QevVimoCyclicDependencyException> qevVimoCyclicDependencyException(
        m, "QevVimoCyclicDependencyException", vimo);
    static QevBaseExceptionPyProxy<QevVimoDpConstraintsException> qevVimoDpConstraintsException(
        m, "QevVimoDpConstraintsException", vimo);
    static QevBaseExceptionPyProxy<QevVimoInvalidUriException> qevVimoInvalidUriException(
        m, "QevVimoInvalidUriException", vimo);
    static QevBaseExceptionPyProxy<QevVimoStorageError> qevVimoStorageError(m, "QevVimoStorageError", vimo);
    static QevBaseExceptionPyProxy<QevVimoExpressionException> qevVimoExpressionException(
        m, "QevVimoExpressionException", vimo);
    static QevBaseExceptionPyProxy<QevVimoIllegalOperationException> qevVimoIllegalOperationException(
        m, "QevVimoIllegalOperationException", vimo);
    static QevBaseExceptionPyProxy<QevVimoInvalidTypeException> qevVimoInvalidTypeException(
        m, "QevVimoInvalidTypeException", vimo);
    static QevBaseExceptionPyProxy<QevVimoWriteDisabledException> qevVimoWriteDisabledException(
        m, "QevVimoWriteDisabledException", vimo);
    static QevBaseExceptionPyProxy<QevVimoUndefinedMetadataException> qevVimoUndefinedMetadataException(
        m, "QevVimoUndefinedMetadataException", vimo);

    // The classes with a value hang below the plain quality class, so Python code catching
    // QevVimoDpQualityException gets them too.
    PyObject* quality = qevVimoDpQualityException.ptr();
// ## builds the variable name and # the Python name from the same suffix: (int32_t, Int32) yields
// the variable qevVimoDpQualityWithValueExceptionInt32 and the class
// "QevVimoDpQualityWithValueExceptionInt32". The rows of the translator refer to these variable
// names, so a changed suffix must be changed there as well.
#define QEV_QUALITY_PROXY(T, Suffix)                                                            \
    static QevVimoDpQualityWithValuePyProxy<T> qevVimoDpQualityWithValueException##Suffix(       \
        m, "QevVimoDpQualityWithValueException" #Suffix, quality);
    // Twenty types: the 19 value types plus std::vector<int8_t>. Each needs a row in the
    // translator too; without one, its exception would fall through to the plain quality handler
    // and arrive without get_value.
    QEV_QUALITY_PROXY(bool, Boolean)
    QEV_QUALITY_PROXY(int32_t, Int32)
    QEV_QUALITY_PROXY(uint32_t, Uint32)
    QEV_QUALITY_PROXY(int8_t, Int8)
    QEV_QUALITY_PROXY(uint8_t, Uint8)
    QEV_QUALITY_PROXY(int16_t, Int16)
    QEV_QUALITY_PROXY(uint16_t, Uint16)
    QEV_QUALITY_PROXY(int64_t, Int64)
    QEV_QUALITY_PROXY(uint64_t, Uint64)
    QEV_QUALITY_PROXY(float, Single)
    QEV_QUALITY_PROXY(double, Double)
    QEV_QUALITY_PROXY(std::string, String)
    QEV_QUALITY_PROXY(BinaryData, Binary)
    QEV_QUALITY_PROXY(std::vector<int8_t>, VectorInt8)
    QEV_QUALITY_PROXY(std::vector<int16_t>, VectorInt16)
    QEV_QUALITY_PROXY(std::vector<int32_t>, VectorInt32)
    QEV_QUALITY_PROXY(std::vector<int64_t>, VectorInt64)
    QEV_QUALITY_PROXY(std::vector<float>, VectorSingle)
    QEV_QUALITY_PROXY(std::vector<double>, VectorDouble)
    QEV_QUALITY_PROXY(std::vector<std::string>, VectorString)
#undef QEV_QUALITY_PROXY

    py::register_exception_translator([](std::exception_ptr pending) {
        // std::rethrow_exception requires a non-null pointer, so an empty one is left alone.
        if (!pending) return;
        try {
            // Rethrowing restores the concrete C++ type, which is what lets the catch clauses
            // below choose. An exception that none of them matches leaves the lambda.
            std::rethrow_exception(pending);
        }
// Catching by reference keeps the derived object whole. A handler that ends normally tells
// pybind11 that the exception is dealt with, so the proxy call has to leave a Python error set.
// The lambda can name the proxies without capturing them because they are static.
#define QEV_ROW(E, proxy) \
    catch (const E& e) {  \
        proxy(e);         \
    }
        // C++ takes the first clause that fits, from top to bottom. A
        // QevVimoDpQualityWithValueException<int32_t> passes the nine rows up to
        // QevVimoDpUndefinedException and stops at the next one. Moving QevVimoException up from
        // the last place would make it swallow the specific classes below it.
        QEV_ROW(QevVimoWriteDisabledException, qevVimoWriteDisabledException)
        QEV_ROW(QevVimoInvalidTypeException, qevVimoInvalidTypeException)
        QEV_ROW(QevVimoExpressionException, qevVimoExpressionException)
        QEV_ROW(QevVimoIllegalOperationException, qevVimoIllegalOperationException)
        QEV_ROW(QevVimoDpConstraintsException, qevVimoDpConstraintsException)
        QEV_ROW(QevVimoStorageError, qevVimoStorageError)
        QEV_ROW(QevVimoInvalidUriException, qevVimoInvalidUriException)
        QEV_ROW(QevVimoCyclicDependencyException, qevVimoCyclicDependencyException)
        QEV_ROW(QevVimoDpUndefinedException, qevVimoDpUndefinedException)
        QEV_ROW(QevVimoDpQualityWithValueException<int32_t>, qevVimoDpQualityWithValueExceptionInt32)
        QEV_ROW(QevVimoDpQualityWithValueException<int8_t>, qevVimoDpQualityWithValueExceptionInt8)
        QEV_ROW(QevVimoDpQualityWithValueException<int16_t>, qevVimoDpQualityWithValueExceptionInt16)
        QEV_ROW(QevVimoDpQualityWithValueException<int64_t>, qevVimoDpQualityWithValueExceptionInt64)
        QEV_ROW(QevVimoDpQualityWithValueException<uint32_t>, qevVimoDpQualityWithValueExceptionUint32)
        QEV_ROW(QevVimoDpQualityWithValueException<uint8_t>, qevVimoDpQualityWithValueExceptionUint8)
        QEV_ROW(QevVimoDpQualityWithValueException<uint16_t>, qevVimoDpQualityWithValueExceptionUint16)
        QEV_ROW(QevVimoDpQualityWithValueException<uint64_t>, qevVimoDpQualityWithValueExceptionUint64)
        QEV_ROW(QevVimoDpQualityWithValueException<BinaryData>, qevVimoDpQualityWithValueExceptionBinary)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<int8_t>>, qevVimoDpQualityWithValueExceptionVectorInt8)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<int16_t>>, qevVimoDpQualityWithValueExceptionVectorInt16)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<int32_t>>, qevVimoDpQualityWithValueExceptionVectorInt32)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<int64_t>>, qevVimoDpQualityWithValueExceptionVectorInt64)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<float>>, qevVimoDpQualityWithValueExceptionVectorSingle)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<double>>, qevVimoDpQualityWithValueExceptionVectorDouble)
        QEV_ROW(QevVimoDpQualityWithValueException<std::vector<std::string>>,
                qevVimoDpQualityWithValueExceptionVectorString)
        QEV_ROW(QevVimoDpQualityWithValueException<bool>, qevVimoDpQualityWithValueExceptionBoolean)
        QEV_ROW(QevVimoDpQualityWithValueException<float>, qevVimoDpQualityWithValueExceptionSingle)
        QEV_ROW(QevVimoDpQualityWithValueException<double>, qevVimoDpQualityWithValueExceptionDouble)
        QEV_ROW(QevVimoDpQualityWithValueException<std::string>, qevVimoDpQualityWithValueExceptionString)
        QEV_ROW(QevVimoDpQualityException, qevVimoDpQualityException)
        QEV_ROW(QevVimoDpExistsException, qevVimoDpExistsException)
        QEV_ROW(QevVimoUndefinedMetadataException, qevVimoUndefinedMetadataException)
        QEV_ROW(QevVimoException, qevVimoException)
#undef QEV_ROW
    });
}

}  // namespace zorv::vimo::pybind
