// Type conversion and type tests: Bool, Double, Int and String convert a value through the
// converting getters of the language core (nil stays nil); IsBool, IsDouble, IsInt, IsString and
// IsMap ask the strict getters, IsList and IsEmpty look at the value itself, and Coalesce yields
// the first value that is not nil. None of them changes the telemetry.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// Bool(target), Double(target), Int(target), String(target): the converted value, or nil when
// the target has none; the getter's type and parse errors are returned unchanged.
dyn::FactoryPtr NewBoolFactory();
dyn::FactoryPtr NewDoubleFactory();
dyn::FactoryPtr NewIntFactory();
dyn::FactoryPtr NewStringFactory();
// IsBool, IsDouble, IsInt, IsString, IsMap: true when the strict getter accepts the target; a bare
// type error is false, any other failure is false with the error.
dyn::FactoryPtr NewIsBoolFactory();
dyn::FactoryPtr NewIsDoubleFactory();
dyn::FactoryPtr NewIsIntFactory();
dyn::FactoryPtr NewIsStringFactory();
dyn::FactoryPtr NewIsMapFactory();
// IsList(target): whether the value is a list (data-model lists and record lists included).
dyn::FactoryPtr NewIsListFactory();
// IsEmpty(target): nil, an Empty attribute value, a container without entries, or a zero value.
dyn::FactoryPtr NewIsEmptyFactory();
// Coalesce([values...]): the first value that is not nil, read in order; nil when all are.
dyn::FactoryPtr NewCoalesceFactory();

// IsList's and IsEmpty's rules on one value.
bool IsListValue(const dyn::Value& v);
bool IsEmptyValue(const dyn::Value& v);

// Bool, Coalesce, Double, Int, IsBool, IsDouble, IsEmpty, IsList, IsInt, IsMap, IsString, String,
// in the order of the standard converter list.
std::vector<dyn::FactoryPtr> TypeConversionConverters();

}  // namespace kes::ktl::ktlfuncs
