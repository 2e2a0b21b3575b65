import QtQml

// What a row of the session sidebar asks of the sidebar, which answers each. A type apart from
// the sidebar's own: the sidebar names the rows, so the rows cannot name it back.
QtObject {
    signal openSession(string sessionId)
    signal deleteSession(string sessionId)
    signal killSession(string sessionId)
    signal toggleProject(string key)
    signal newSessionIn(string key)
    signal removeProject(string key)
}
