// What the state holders' tests share: answers that the test releases when it likes, failures of
// server calls, and pumping the event loop until a condition holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/core/errors.h"
#include "client/core/test/answers.h"
#include "client/core/test/qt_app.h"
#include "test_support/eventually.h"

namespace client::core::test {

// The ids of a list's items, in order.
template <class List> std::vector<std::string> ids(const List& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    out.push_back(item.id());
  }
  return out;
}

inline CoreError failure(int code, const char* message) {
  return CoreError(GrpcRequestException::from(GrpcError{code, QString::fromLatin1(message)}));
}

} // namespace client::core::test
