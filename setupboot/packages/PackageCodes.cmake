# The codes of the setup program's installer packages: the one place where
# they are defined. The packages' manifests and the setup program's
# PackageCodes.h are both generated from these values.
#
# English edition (the packages this setup program carries).
set(PAIRWELL_EN_PRODUCT_CODE_32 "{1E7F8254-292E-4B2A-81B7-9E092A670320}")
set(PAIRWELL_EN_PRODUCT_CODE_64 "{B6901554-ED61-45E6-80B7-6A102D18FCDD}")
set(PAIRWELL_EN_UPGRADE_CODE_32 "{06A8C36C-3A8D-4292-B48E-27C47C410E28}")
set(PAIRWELL_EN_UPGRADE_CODE_64 "{01CB1E16-4BB1-4B09-B393-A339905B62BD}")
# Kelmish edition: its packages carry these upgrade codes; this setup
# program refuses to install over them.
set(PAIRWELL_KL_UPGRADE_CODE_32 "{5E7F6620-3D14-4DA3-9A1A-07491A695B02}")
set(PAIRWELL_KL_UPGRADE_CODE_64 "{0636B6A4-7E10-4FCA-910A-AA877DAC4C8D}")
# Component of the product's documentation, its key file the read-me.
set(PAIRWELL_DOC_COMPONENT_ID "{9E07CCB9-FD61-4E8A-A0EA-090E99B445A5}")
