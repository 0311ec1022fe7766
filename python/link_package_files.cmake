# Links every .py, .pyi and py.typed file of the package folder SOURCE into
# DESTINATION, so that the build folder imports as the package.
file(MAKE_DIRECTORY ${DESTINATION})
file(GLOB package_files RELATIVE ${SOURCE} ${SOURCE}/*.py ${SOURCE}/*.pyi ${SOURCE}/py.typed)
foreach(name IN LISTS package_files)
  if(NOT IS_SYMLINK ${DESTINATION}/${name})
    file(CREATE_LINK ${SOURCE}/${name} ${DESTINATION}/${name} SYMBOLIC)
  endif()
endforeach()
