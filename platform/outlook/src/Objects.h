// The object-model classes. Each holds counted references to what it needs
// (the namespace for the session, an item for its message).
#pragma once

#include "DispatchObject.h"
#include "MapiProps.h"
#include "RecurrenceState.h"

#include <optional>

namespace Platform::Outlook {

class NameSpaceObj;
class AppointmentObj;

class ApplicationObj : public DispatchObject {
 public:
  ApplicationObj();
  ~ApplicationObj() override;
  NameSpaceObj* ns() { return ns_; }

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  NameSpaceObj* ns_;
};

class NameSpaceObj : public DispatchObject {
 public:
  NameSpaceObj() = default;
  ~NameSpaceObj() override;
  // Logs on with the default profile when not logged on yet.
  HRESULT EnsureLogon();
  IMAPISession* session() { return session_; }
  IMsgStore* store() { return store_; }
  // The default folder of that object-model kind (9 Calendar, ...).
  HRESULT OpenDefaultFolder(LONG kind, IMAPIFolder** folder);
  HRESULT OpenFolderById(const std::string& eid, IMAPIFolder** folder);
  HRESULT OpenMessageById(const std::string& eid, IMessage** message);

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  HRESULT Logon(const std::u16string& profile);
  void Logoff();
  bool initialized_ = false;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
  std::u16string profile_;
};

class FolderObj : public DispatchObject {
 public:
  FolderObj(NameSpaceObj* ns, IMAPIFolder* folder);  // takes the folder reference
  ~FolderObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  NameSpaceObj* ns_;
  IMAPIFolder* folder_;
};

// An appointment item: a stored message of a folder, or (with a master) one
// occurrence of a series, kept as an embedded message of an attachment of
// the series' message.
class AppointmentObj : public DispatchObject {
 public:
  AppointmentObj(NameSpaceObj* ns, IMessage* message, bool isNew);  // takes the message reference
  // An occurrence of master on origDay; attach/message are the exception's
  // (existing when stored is true).
  AppointmentObj(NameSpaceObj* ns, AppointmentObj* master, LONG origDay, IAttach* attach, IMessage* message,
                 bool stored);
  ~AppointmentObj() override;

  IMessage* message() { return msg_; }
  NameSpaceObj* ns() { return ns_; }
  bool IsOccurrence() const { return master_ != nullptr; }
  ULONG Tag(LONG lid, ULONG type, bool common = false);
  // The series state (loaded from the store on first use); null when the
  // item is single.
  RecurrenceState* Pattern();
  // Makes the item recurring with a weekly rule on its start day.
  RecurrenceState* MakePattern();
  HRESULT WritePattern();
  HRESULT WriteSeriesTimeZone();
  // The stored changed occurrences: attachment number and original day.
  struct StoredException {
    ULONG attachNum;
    LONG origDay;
    DATE origStart;
  };
  // A table that cannot be read gives none, and its failure in *hr when
  // asked for: a caller that changes the series must not take it for none.
  std::vector<StoredException> StoredExceptions(HRESULT* hr = nullptr);
  HRESULT OpenException(const StoredException& e, AppointmentObj** out);
  HRESULT NewOccurrence(LONG day, AppointmentObj** out);
  // Saves an occurrence into its series (called by Save and by the
  // exception message's SaveChanges).
  HRESULT CommitOccurrence();
  DATE StartDate();
  DATE EndDate();

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  HRESULT Save();
  HRESULT Delete();
  HRESULT SetStartEnd(DATE start, DATE end);
  HRESULT RemoveAllExceptions();
  NameSpaceObj* ns_;
  IMessage* msg_;
  bool isNew_;
  AppointmentObj* master_ = nullptr;
  LONG origDay_ = 0;
  IAttach* attach_ = nullptr;
  bool stored_ = false;
  bool deleted_ = false;
  std::optional<RecurrenceState> pattern_;
  bool patternLoaded_ = false;
};

class PatternObj : public DispatchObject {
 public:
  explicit PatternObj(AppointmentObj* item);
  ~PatternObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  AppointmentObj* item_;
};

class ExceptionsObj : public DispatchObject {
 public:
  explicit ExceptionsObj(AppointmentObj* item);
  ~ExceptionsObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  struct Entry {
    LONG origDay;
    DATE origStart;
    bool deleted;
    AppointmentObj::StoredException stored;
  };
  std::vector<Entry> Entries();
  AppointmentObj* item_;
  friend class ExceptionObj;
};

class ExceptionObj : public DispatchObject {
 public:
  ExceptionObj(AppointmentObj* item, LONG origDay, DATE origStart, bool deleted,
               const AppointmentObj::StoredException& stored);
  ~ExceptionObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  AppointmentObj* item_;
  LONG origDay_;
  DATE origStart_;
  bool deleted_;
  AppointmentObj::StoredException stored_;
};

class RecipientsObj : public DispatchObject {
 public:
  explicit RecipientsObj(AppointmentObj* item);
  ~RecipientsObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  HRESULT RowIds(std::vector<LONG>& ids);
  AppointmentObj* item_;
};

// One recipient row (by its row id), or its address entry view.
class RecipientObj : public DispatchObject {
 public:
  RecipientObj(AppointmentObj* item, LONG rowId, bool addressEntry);
  ~RecipientObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  // The row's properties (a copy the caller frees), null when gone.
  LPSRow ReadRow(LPSRowSet* holder);
  HRESULT WriteRow(const std::vector<SPropValue>& changes);
  HRESULT Resolve(bool& resolved);
  AppointmentObj* item_;
  LONG rowId_;
  bool addressEntry_;
};

class UserPropertiesObj : public DispatchObject {
 public:
  explicit UserPropertiesObj(AppointmentObj* item);
  ~UserPropertiesObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  AppointmentObj* item_;
};

class UserPropertyObj : public DispatchObject {
 public:
  UserPropertyObj(AppointmentObj* item, const std::u16string& name);
  ~UserPropertyObj() override;

 protected:
  const std::vector<Member>& Members() const override;
  HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) override;

 private:
  AppointmentObj* item_;
  std::u16string name_;
};

// The IMessage that "MAPIOBJECT" of an occurrence hands out: the embedded
// message, whose SaveChanges also saves it into the series.
IMessage* NewExceptionMessage(AppointmentObj* occurrence, IMessage* inner);

}  // namespace Platform::Outlook
