// A partnership made on this computer that the partner does not know yet:
// the partner refuses this computer's event channel until its user has said
// yes. The proposal asks for that yes once, with the set-up message a
// synchronisation also starts with. Roles: the engine host starts it and
// hears the answer through its link; the partner's user answers.
//
// The partner's user may take minutes to answer, so the request runs on a
// thread of its own that holds only values and counted pointers. Stop sets
// the abort event the connection and the read watch and waits; on a
// time-out the thread is left to run out (it holds its own reference) and
// its answer reaches nobody once the host has detached its link.
#pragma once

#include <functional>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "INotif.h"
#include "SynchroGroup.h"
#include "SynchronizerContext.h"

class CPartnershipProposal : public CRefCountedT<FreeThreadedModel>, public Net::ITransferObserver {
 public:
  enum class Answer {
    Accepted,
    // The partner's user said no (or nobody was there to say yes).
    Declined,
    // The partner could not be reached: nothing was asked.
    NotAsked,
    // Asked, but no answer came within the wait (the question may still be
    // open there): not asked again.
    NoAnswer,
  };
  // Seconds of silence while the partner's user thinks.
  static constexpr int kAnswerWaitSeconds = 600;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr DWORD kStopWaitMs = 5000;

  // done(answer, partner's computer name as it answered, text for the log)
  // runs on the proposal's thread, unless it was stopped first.
  typedef std::function<void(Answer, const std::string&, const std::string&)> Done;

  CPartnershipProposal(const ISynchronizerContextPtr& context, const CSynchroGroupPtr& group, int port, Done done);
  ~CPartnershipProposal() override;

  // Starts the thread; false when it runs already or none can be made.
  bool Start();
  // Aborts the wait and waits for the thread; false on a time-out (logged).
  bool Stop(DWORD timeoutMs = kStopWaitMs);
  // Aborts the wait without waiting; the answer reaches nobody.
  void RequestStop() { SetEvent(m_abortEvent); }
  void SetAnswerWaitSeconds(int seconds) { m_answerWaitSeconds = seconds; }

  // Sends the proposal and reads the answer on the caller's thread.
  Answer Ask(std::string& partnerName, std::string& text);

  // Net::ITransferObserver
  void SetTotal(unsigned) override {}
  void SetDone(unsigned) override {}
  HANDLE GetAbortEvent() override { return m_abortEvent; }

 private:
  static DWORD ThreadProc(LPVOID self);

  ISynchronizerContextPtr m_context;
  CSynchroGroupPtr m_group;
  int m_port;
  Done m_done;
  int m_answerWaitSeconds = kAnswerWaitSeconds;
  HANDLE m_abortEvent = nullptr;
  HANDLE m_finishedEvent = nullptr;
  HANDLE m_thread = nullptr;
};

typedef CRefCountPtr<CPartnershipProposal> CPartnershipProposalPtr;
