// How the one list of methods (opalgate_methods.def) is read. Each row is
//
//   OPALGATE_METHOD(slot, dispid, name, pins, parameters...)
//   OPALGATE_BRIDGE_CALL(name, pins, parameters...)
//
// and each parameter one of OG_IN(type, name), OG_OPT(type, name) (an input
// a page may leave out) or OG_RET(type*, name) (the [out,retval] result).
// A reader defines the row macros it needs, then walks the parameters with
// OG_EACH(F, separator, parameters...): F(kind, type, name) for each, kind
// being IN, OPT or RET, separated by separator() (OG_COMMA or OG_NOTHING).
#pragma once

#define OG_IN(type, name) (IN, type, name)
#define OG_OPT(type, name) (OPT, type, name)
#define OG_RET(type, name) (RET, type, name)

#define OG_COMMA() ,
#define OG_NOTHING()

#define OG_CAT(a, b) OG_CAT_(a, b)
#define OG_CAT_(a, b) a##b
#define OG_APPLY(F, parameter) F parameter
// No row has more than four parameters (three inputs and a result).
#define OG_COUNT(...) OG_COUNT_(__VA_ARGS__, 4, 3, 2, 1, 0)
#define OG_COUNT_(a, b, c, d, n, ...) n
#define OG_EACH(F, S, ...) OG_CAT(OG_EACH_, OG_COUNT(__VA_ARGS__))(F, S, __VA_ARGS__)
#define OG_EACH_1(F, S, a) OG_APPLY(F, a)
#define OG_EACH_2(F, S, a, b) OG_APPLY(F, a) S() OG_APPLY(F, b)
#define OG_EACH_3(F, S, a, b, c) OG_APPLY(F, a) S() OG_APPLY(F, b) S() OG_APPLY(F, c)
#define OG_EACH_4(F, S, a, b, c, d) \
  OG_APPLY(F, a) S() OG_APPLY(F, b) S() OG_APPLY(F, c) S() OG_APPLY(F, d)

// The C++ parameter declarations of a row: "BSTR pbCN, LONG* plState".
#define OG_DECLARE_PARAMETER(kind, type, name) type name
#define OG_PARAMETERS(...) OG_EACH(OG_DECLARE_PARAMETER, OG_COMMA, __VA_ARGS__)
// Their names alone: "pbCN, plState".
#define OG_NAME_PARAMETER(kind, type, name) name
#define OG_PARAMETER_NAMES(...) OG_EACH(OG_NAME_PARAMETER, OG_COMMA, __VA_ARGS__)
