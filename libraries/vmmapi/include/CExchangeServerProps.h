// The properties of a user's home Exchange server object in the directory.
#pragma once

#include <string>

#include "iads.h"

class CExchangeServerProps {
 public:
  CExchangeServerProps() = default;
  CExchangeServerProps(const CExchangeServerProps&) = default;
  CExchangeServerProps& operator=(const CExchangeServerProps&) = default;
  // Reads "serialNumber" and "versionNumber"; what cannot be read or
  // converted keeps its empty value.
  explicit CExchangeServerProps(IADs* object);
  virtual ~CExchangeServerProps() = default;

  std::string m_serialNumber;
  int32_t m_versionNumber = 0;
};
