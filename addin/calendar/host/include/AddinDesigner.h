// The COM add-in host interface of the mail client (the Add-In Designer
// library, version 1.0): what a host calls on an add-in it loads, after the
// seven operations of IUnknown and IDispatch.
#pragma once

#include "oaidl.h"

// {B65AD801-ABAF-11D0-BB8B-00A0C90F2744}
PW_DEFINE_GUID(IID__IDTExtensibility2, 0xB65AD801, 0xABAF, 0x11D0, 0xBB, 0x8B, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44);

enum ext_ConnectMode {
  ext_cm_AfterStartup = 0,
  ext_cm_Startup = 1,
  ext_cm_External = 2,
  ext_cm_CommandLine = 3,
};

enum ext_DisconnectMode {
  ext_dm_HostShutdown = 0,
  ext_dm_UserClosed = 1,
};

// Dispatch ids of the five operations, as the type library numbers them.
enum {
  DISPID_OnConnection = 1,
  DISPID_OnDisconnection = 2,
  DISPID_OnAddInsUpdate = 3,
  DISPID_OnStartupComplete = 4,
  DISPID_OnBeginShutdown = 5,
};

struct _IDTExtensibility2 : public IDispatch {
  STDMETHOD(OnConnection)(IDispatch* Application, ext_ConnectMode ConnectMode, IDispatch* AddInInst,
                          SAFEARRAY** custom) PURE;
  STDMETHOD(OnDisconnection)(ext_DisconnectMode RemoveMode, SAFEARRAY** custom) PURE;
  STDMETHOD(OnAddInsUpdate)(SAFEARRAY** custom) PURE;
  STDMETHOD(OnStartupComplete)(SAFEARRAY** custom) PURE;
  STDMETHOD(OnBeginShutdown)(SAFEARRAY** custom) PURE;
};
