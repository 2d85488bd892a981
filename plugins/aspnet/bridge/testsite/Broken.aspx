<%@ Page Language="C#" %>
<html><body><%= this_does_not_compile( %></body></html>
