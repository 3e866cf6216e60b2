// The resource module: a data file beside the program (a binary Qt resource
// file named like the original resource library) that holds the folder-kind
// bitmaps and texts. The first candidate that loads is used; candidates are
// looked for in the program's folder, then in the installed data folder.
// Nothing here is ever loaded as code.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "CRefCountedT.h"
#include "CStringTokenizer.h"

class VmResourceModule : public CRefCountedT<SingleThreadedModel> {
 public:
  // Loads the first candidate that loads; throws Error::VmExceptionText
  // "Failed to load resource from modules: '%s'" when none does.
  explicit VmResourceModule(const CStringTokenizer& candidates);
  // The candidates as one text, split at ';' with trimming.
  explicit VmResourceModule(const std::string& candidates);
  // The same search over the given folders in order (tests, tools).
  VmResourceModule(const CStringTokenizer& candidates, const std::vector<std::string>& folders);
  ~VmResourceModule() override;

  // Null image / icon when the module lacks the resource.
  QImage LoadBitmap(UINT id) const;
  QIcon LoadIcon(UINT id) const;
  // Empty when the module's string table lacks the id.
  std::string LoadString(UINT id) const;

  // The full path of the loaded file.
  const std::string& GetPath() const { return m_path; }

  // Where modules are looked for: the program's folder, the data folder of
  // the prefix the program is installed in, then the configured data folder.
  static std::vector<std::string> DefaultFolders();

 private:
  void Load(const CStringTokenizer& candidates, const std::vector<std::string>& folders);
  QString ResourcePath(const char* type, const QString& name) const;

  std::string m_path;
  QString m_root;  // where the module's resources are mapped
  std::map<UINT, std::string> m_strings;
};
