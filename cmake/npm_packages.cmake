# npm packages for what runs in the browser. `npm ci` installs a
# folder's locked packages into a folder of the build, so the source tree
# stays clean and every build folder has its own copy (npm's cache makes the
# later ones quick).
find_program(NEBU_NPM npm)
find_program(NEBU_NODE node)
if(NOT NEBU_NPM OR NOT NEBU_NODE)
  message(FATAL_ERROR "Node.js and npm are needed to build the browser viewer (three.js comes from npm): "
                      "run scripts/setup-machine.sh as root, or configure with -DNEBUAPI_BUILD_TOOL=OFF")
endif()

# Installs the packages locked in SOURCE_FOLDER/package-lock.json into
# INSTALL_FOLDER/node_modules when the lock changes; sets OUT_STAMP to a file
# that rules depending on the packages list among their inputs.
function(nebu_npm_install SOURCE_FOLDER INSTALL_FOLDER OUT_STAMP)
  file(MAKE_DIRECTORY ${INSTALL_FOLDER})
  set(stamp ${INSTALL_FOLDER}/installed.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy ${SOURCE_FOLDER}/package.json ${SOURCE_FOLDER}/package-lock.json ${INSTALL_FOLDER}
    COMMAND ${NEBU_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${INSTALL_FOLDER}
    DEPENDS ${SOURCE_FOLDER}/package.json ${SOURCE_FOLDER}/package-lock.json
    COMMENT "Installing the npm packages of ${SOURCE_FOLDER}")
  set(${OUT_STAMP} ${stamp} PARENT_SCOPE)
endfunction()
