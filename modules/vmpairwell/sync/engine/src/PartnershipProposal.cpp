/*
 * Proposes a partnership to another computer from a background thread, so the caller does not wait
 * for the user there to answer. Start launches ThreadProc, which runs Ask for one request and
 * reply over a socket and passes the outcome to the callback. Stop signals the abort event and
 * waits for the finished event, while reference counting keeps the object alive until the thread
 * is done with it.
 */
#include "PartnershipProposal.h"

#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketReader.h"
#include "SocketScope.h"
#include "SocketWriter.h"
#include "Synchronizer.h"
#include "VmException.h"
#include "VmHelpers.h"

CPartnershipProposal::CPartnershipProposal(const ISynchronizerContextPtr& context, const CSynchroGroupPtr& group,
                                           int port, Done done)
    : m_context(context), m_group(group), m_port(port), m_done(std::move(done)) {
  CreateEventHandle(m_abortEvent, true);
  CreateEventHandle(m_finishedEvent, true);
}

CPartnershipProposal::~CPartnershipProposal() {
  // A running thread holds a reference, so none runs here any more.
  CloseHandleAndClear(m_thread);
  CloseHandleAndClear(m_abortEvent);
  CloseHandleAndClear(m_finishedEvent);
}

// Works once per object: the thread handle stays set until destruction, so a second call returns
// false even after the thread has ended.
bool CPartnershipProposal::Start() {
  if (m_thread) return false;
  AddRef();  // the thread's own reference
  m_thread = CreateThread(nullptr, 0, &CPartnershipProposal::ThreadProc, this, 0, nullptr);
  if (!m_thread) {
    // No thread exists to give this reference back, so it is dropped here.
    Release();
    return false;
  }
  return true;
}

// After a wait that succeeds, the callback has returned or was skipped. Called from within the
// callback, this would wait out the whole timeout, because the finished event is set only
// afterwards.
bool CPartnershipProposal::Stop(DWORD timeoutMs) {
  SetEvent(m_abortEvent);
  if (!m_thread) return true;
  if (WaitForSingleObject(m_finishedEvent, timeoutMs) == WAIT_OBJECT_0) return true;
  SyncLogError(m_context ? m_context->GetLog() : nullptr,
               FormatStr("CPartnershipProposal::Stop - the thread did not end within %u ms; it is left to run out",
                         static_cast<unsigned>(timeoutMs)));
  return false;
}

DWORD CPartnershipProposal::ThreadProc(LPVOID self) {
  CPartnershipProposal* proposal = static_cast<CPartnershipProposal*>(self);
  std::string partner, text;
  Answer answer = proposal->Ask(partner, text);
  // Stopped: the host no longer waits for this answer.
  if (WaitForSingleObject(proposal->m_abortEvent, 0) != WAIT_OBJECT_0 && proposal->m_done)
    proposal->m_done(answer, partner, text);
  // Signalled before Release, which may destroy the object and close this event.
  SetEvent(proposal->m_finishedEvent);
  proposal->Release();
  return 0;
}

// Failures become text and an Answer instead of leaving the thread as exceptions. A failed
// connection gives NotAsked, so the host may propose again; a failed read after sending gives
// NoAnswer, and the host does not repeat the question.
CPartnershipProposal::Answer CPartnershipProposal::Ask(std::string& partnerName, std::string& text) {
  const std::string host = m_group ? m_group->GetName() : std::string();
  bool asked = false;
  try {
    if (!m_group) throw Error::VmExceptionText("No partnership to propose.", "PartnershipProposal", "Ask", __LINE__);
    Net::CSocketScope connection(Net::CSocketConnector(kConnectTimeoutMs, this).Proceed(host, m_port));
    CRefCountPtr<Notifs::CNotifSyncSetup> request = CSynchronizer::MakeSetupRequest(m_group);
    Net::CSocketWriter(connection.Get()).WriteNotif(*request);
    asked = true;
    Notifs::CNotifPtr reply;
    Net::CSocketReader(connection.Get(), true, this, m_answerWaitSeconds).ReadNotif<Notifs::CNotifFactory>(reply);
    // A null reply fails both casts and ends as NoAnswer.
    if (auto* answer = dynamic_cast<Notifs::CNotifSyncSetupResponse*>(reply.Get())) {
      partnerName = answer->GetComputerName();
      if (answer->GetAccepted()) {
        text = FormatStr("%s accepted the partnership.", host.c_str());
        return Answer::Accepted;
      }
      text = FormatStr("%s did not accept the partnership.", host.c_str());
      return Answer::Declined;
    }
    if (auto* failure = dynamic_cast<Notifs::CNotifExceptionResponse*>(reply.Get()))
      text = FormatStr("%s answered the partnership proposal with an error: %s", host.c_str(),
                       failure->GetText().c_str());
    else
      text = FormatStr("%s gave no answer to the partnership proposal.", host.c_str());
  } catch (Error::VmException& e) {
    text = FormatStr("The partnership proposal to %s failed: %s", host.c_str(), e.GetText().c_str());
  } catch (...) {
    text = FormatStr("The partnership proposal to %s failed.", host.c_str());
  }
  return asked ? Answer::NoAnswer : Answer::NotAsked;
}
