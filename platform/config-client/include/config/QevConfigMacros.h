#pragma once
// Accessor generators of node classes and metadata classes. Each leaves the class in `public:`.
//
// DECLARE_NODE_FIELD_METADATA(M0, key), in a class derived from QevNodeContainer, with T =
// M0::data_type_t:
//   T get_<key>() const                  the stored value (another value type converted through its
//                                        tree form); the default value of a new M0 when the key has
//                                        no entry; every other exception passes through.
//   void set_<key>(const T&)             stores the value with a new M0 (validated against it).
//   template <class M>
//   void set_<key>(const T&, const std::shared_ptr<M>&)   the same with the caller's metadata.
//   std::shared_ptr<const M0> get_metadata_<key>() const  the entry's metadata as M0 (empty when it
//                                        is of another class); a missing key raises QevPathNotFound.
// A setter validates first and replaces the entry only when the value passes.
//
// DECLARE_METADATA_FIELD(T, attribute), in a metadata class: T get_<attribute>() const (a missing
// attribute raises QevPathNotFound) and void set_<attribute>(const T&) (keeps the metadata of an
// existing attribute entry of the same type, else uses the default metadata of T).
// DECLARE_METADATA_FIELD_DEFAULT(T, attribute, default): the same, the getter giving `default` for
// a missing attribute.

#include <memory>

#include "config/QevConfigExceptions.h"
#include "config/QevConfigurationBase.h"
#include "config/QevDataPointMetadataBase.h"

#define DECLARE_NODE_FIELD_METADATA(METADATA_CLASS, KEY)                                                         \
public:                                                                                                          \
    typename METADATA_CLASS::data_type_t get_##KEY() const {                                                     \
        try {                                                                                                    \
            return this->template getValueInternal<typename METADATA_CLASS::data_type_t>(#KEY);                  \
        } catch (const ::zorv::config::QevPathNotFound&) {                                                       \
            return METADATA_CLASS().get_default_value();                                                         \
        }                                                                                                        \
    }                                                                                                            \
    void set_##KEY(const typename METADATA_CLASS::data_type_t& value) {                                          \
        this->template setValue<typename METADATA_CLASS::data_type_t>(#KEY, value,                              \
                                                                     std::make_shared<METADATA_CLASS>());        \
    }                                                                                                            \
    template <class QEV_METADATA_T>                                                                              \
    void set_##KEY(const typename METADATA_CLASS::data_type_t& value,                                            \
                   const std::shared_ptr<QEV_METADATA_T>& metadata) {                                            \
        this->template setValue<typename METADATA_CLASS::data_type_t>(                                           \
            #KEY, value, std::shared_ptr<::zorv::config::QevDataPointMetadataBase>(metadata));                   \
    }                                                                                                            \
    std::shared_ptr<const METADATA_CLASS> get_metadata_##KEY() const {                                           \
        return std::dynamic_pointer_cast<const METADATA_CLASS>(this->getDataPointBase(#KEY)->getMetadata());     \
    }

#define DECLARE_METADATA_FIELD(TYPE, ATTRIBUTE)                                                     \
public:                                                                                             \
    TYPE get_##ATTRIBUTE() const { return this->additional_data_->template getValueInternal<TYPE>(#ATTRIBUTE); } \
    void set_##ATTRIBUTE(const TYPE& value) { this->additional_data_->template setValue<TYPE>(#ATTRIBUTE, value); }

#define DECLARE_METADATA_FIELD_DEFAULT(TYPE, ATTRIBUTE, DEFAULT_VALUE)                              \
public:                                                                                             \
    TYPE get_##ATTRIBUTE() const {                                                                  \
        try {                                                                                       \
            return this->additional_data_->template getValueInternal<TYPE>(#ATTRIBUTE);             \
        } catch (const ::zorv::config::QevPathNotFound&) {                                          \
            return DEFAULT_VALUE;                                                                   \
        }                                                                                           \
    }                                                                                               \
    void set_##ATTRIBUTE(const TYPE& value) { this->additional_data_->template setValue<TYPE>(#ATTRIBUTE, value); }
