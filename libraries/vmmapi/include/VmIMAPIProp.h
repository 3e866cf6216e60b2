// The holder of any property object (a profile section, for example).
#pragma once

#include "VmMAPIHolder.h"

class VmIMAPIProp : public VmIMAPIPropT<VmIMAPIProp>, public CComQIPtr<IMAPIProp> {
  VM_MAPI_PROP_HOLDER_BODY(VmIMAPIProp, IMAPIProp)
  ~VmIMAPIProp() override = default;
};
