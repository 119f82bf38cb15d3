// junit.xml: one test case per model, fixture and matrix, so that CI systems show a vet as they show tests.
#pragma once

#include <string>

#include "vet_model.h"

namespace zmxsim::vet {

// The JUnit XML of a summarized vet: a test suite per model and fixture, a test case per matrix that ran;
// a failing case lists its runs that are not ok, each with the commands that reproduce it.
std::string ToJunit(const Vet &vet);

// Text with &, <, >, " and control characters escaped for XML and HTML.
std::string XmlEscape(const std::string &text);

}  // namespace zmxsim::vet
