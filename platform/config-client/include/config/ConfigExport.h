#pragma once
// Classes of the configuration library are used across shared libraries and by modules built with
// hidden visibility: their type information, and the instances of their templates, must be one per
// process so that dynamic casts and catch clauses agree everywhere.
#define QEV_CONFIG_VISIBLE __attribute__((visibility("default")))
