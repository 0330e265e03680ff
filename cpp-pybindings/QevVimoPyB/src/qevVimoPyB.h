#pragma once
// The bind functions of the module's source units, called once each by the module initialisation
// (qevVimoPyB.cpp) in a fixed order, on the importing thread with the interpreter lock held.

#include "qevVimoPyTypes.h"

namespace zorv::vimo::pybind {

void bindExceptions(py::module_ m);               // exceptions.cpp: classes and the translator
void bindEnumerations(py::module_ m);             // enumerations.cpp
void bindMetadataClasses(py::module_ m);          // metadataclasses.cpp: submodule "meta"
void defineMetadataStatics();                     // metadataclasses.cpp: their statics, once the facade is bound
void bindSubscriptions(py::module_ m);            // subscriptions.cpp: submodule "subs"
void bindConfigClasses(py::module_ m);            // configclasses.cpp
void bindVimoGlobal(py::module_ m);               // vimoGlobal.cpp
void bindTestSupport(py::module_ m);              // testing.cpp: submodule "test_support"
void bindDataPointAndValueClasses(py::module_ m); // dataPointAndValueClasses.cpp
void bindFactory(py::module_ m);                   // facade.cpp: QevVimoFactory
void bindProviderClasses(py::module_ m);           // providers.cpp: provider base and subclasses
void bindProviderFactory(py::module_ m);           // providers.cpp: the provider registry
void bindQevVimo(py::module_ m);                   // facade.cpp: the database facade
void bindPublisher(py::module_ m);                 // facade.cpp
void bindDirectoryClasses(py::module_ m);          // providers.cpp: directory provider and tree

// logBridge.cpp: the library's log lines into Python's logging; installed last, stopped at exit.
void installLogBridge();
void stopLogBridge();

}  // namespace zorv::vimo::pybind
