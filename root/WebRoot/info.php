<?php
// A few request values as the FastCGI module hands them to PHP.
header('Content-Type: text/plain; charset=utf-8');
$keys = ['REQUEST_METHOD', 'REQUEST_URI', 'SCRIPT_NAME', 'QUERY_STRING', 'HTTP_HOST',
         'REMOTE_ADDR', 'SERVER_PROTOCOL', 'SERVER_SOFTWARE', 'CONTENT_LENGTH', 'CONTENT_TYPE'];
foreach ($keys as $k) {
    echo $k, ': ', $_SERVER[$k] ?? '', "\n";
}
echo 'PHP: ', PHP_VERSION, ' (', PHP_SAPI, ', pid ', getmypid(), ")\n";
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $body = file_get_contents('php://input');
    echo 'Body: ', strlen($body), ' bytes, md5 ', md5($body), "\n";
}
